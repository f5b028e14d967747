// The floor for the benchmark: a program that only prints one line and exits. Starting it
// costs what starting any program costs here; sigexit's start-up is measured against it.

#include <cstdio>

int main()
{
    (void)std::puts("floor");
    return 0;
}
