// Deliberately against the layers: the database layer may not include the
// transport. Layers.BuildFailsOnAWrongInclude builds this and expects the
// compiler not to find the header.
#include "db/relay_db.h"
#include "http/limits.h"

int LayerProbe() { return static_cast<int>(kelvra::MaxHeadBytes); }
