// The benchmark's floor: it only prints a line, so starting it costs what starting any
// program costs here.

#include <cstdio>

int main()
{
    (void)std::puts("floor");
    return 0;
}
