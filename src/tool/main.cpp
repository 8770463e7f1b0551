#include <cstdio>
int main() {
    std::fputs("usage: ostrolen-tool <command> ...\n", stderr);
    return 2;
}
