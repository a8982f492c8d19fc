#include <string>
#include <vector>

#include "cmd/tapeloom/main.h"
#include "internal/platform/stdio.h"

int main(int argc, char** argv) {
  tapeloom::platform::prepareStdio();
  return tapeloom::run(std::vector<std::string>(argv, argv + argc));
}
