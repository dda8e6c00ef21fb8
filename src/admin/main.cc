// kelvra-admin DATADIR COMMAND [ARGUMENT]...  (see admin/admin_commands.h)
#include "admin/admin_commands.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  return kelvra::RunAdmin(kelvra::platform::CommandLineArguments(argc, argv));
}
