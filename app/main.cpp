#include <iostream>

int main() {
    std::cout << "usage: ./ZELVIK_CAN_Flasher [--id <id> --baud <baud> [--wait]] [--all --baud <baud>] [--help]"
              << std::endl;
    return 255;
}
