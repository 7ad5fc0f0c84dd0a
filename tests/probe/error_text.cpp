// error_text N...
// Prints the C library's text for each error number, one a line. Built for
// every target beside the programs and run the same way they are, so that
// tests expect the texts of the C library the programs really run on.
//
// error_text getopt
// Prints "permutes" when the C library's getopt takes an option that follows
// an operand, else "stops": what the programs' command lines do there.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "getopt") == 0) {
        char name[] = "probe", operand[] = "operand", option[] = "-n";
        char *args[] = {name, operand, option, nullptr};
        opterr = 0;
        int found = 0;
        for (int opt; (opt = getopt(3, args, "n")) != -1;)
            found |= opt == 'n';
        puts(found ? "permutes" : "stops");
        return 0;
    }
    for (int i = 1; i < argc; ++i)
        printf("%s\n", strerror(atoi(argv[i])));
    return 0;
}
