// Prints whether plain char is signed where this program runs, so that a
// test can tell that it ran as a program of the same build.
#include <cstdio>
#include <type_traits>

int main() {
    std::puts(std::is_signed<char>::value ? "signed char" : "unsigned char");
    return 0;
}
