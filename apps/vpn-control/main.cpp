#include <iostream>

int main() {
  std::cerr << "Usage: vpn-control.exe status|disconnect\n";
  return 2;
}
