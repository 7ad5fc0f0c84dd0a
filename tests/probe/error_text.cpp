// error_text N...
// Prints the C library's text for each error number, one a line. Built for
// every target beside the programs and run the same way they are, so that
// tests expect the texts of the C library the programs really run on.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        printf("%s\n", strerror(atoi(argv[i])));
    return 0;
}
