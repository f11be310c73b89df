// kelvoractl: the headless companion of kelvora for servers without a desktop.
#include "ctl/Kelvoractl.h"

#include <iostream>

int main(int argc, char** argv) {
    return kelvora::RunKelvoractl(argc, argv, std::cin, std::cout, std::cerr);
}
