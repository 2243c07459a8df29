#include <cstdio>

int main() {
    std::puts("Starting Tarnel...");
    return 0;
}
