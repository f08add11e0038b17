// kovra-desktop: the desktop application. It takes no arguments.
#include "app_main.hpp"

int main() {
  kovra_desktop::main();
  return 0;
}
