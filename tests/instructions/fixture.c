/* What the instruction check must find, compiled by its own test.
 *
 * sum() uses no floating point, yet a hard-float clang build saves the
 * floating-point argument registers at its top, as in every variadic
 * function. pick() is a choice that a build for an e500 core makes with
 * isel. With EVERY_FAMILY, one instruction of each family the check looks
 * for, given as the bare words an assembler makes of it, so that any
 * assembler takes them whatever core it builds for. */
#include <stdarg.h>

int sum(int count, ...)
{
    va_list numbers;
    int total = 0;
    va_start(numbers, count);
    while (count-- > 0)
        total += va_arg(numbers, int);
    va_end(numbers);
    return total;
}

int pick(int a, int b, int c)
{
    return a < b ? c : b;
}

#ifdef EVERY_FAMILY
void uses_fadd(void) { __asm__ volatile(".long 0xfc22182a"); }     /* fadd f1,f2,f3 */
void uses_evaddw(void) { __asm__ volatile(".long 0x10642a00"); }   /* evaddw r3,r4,r5 (SPE) */
void uses_isel(void) { __asm__ volatile(".long 0x7c64281e"); }     /* isel r3,r4,r5,0 */
void uses_lwsync(void) { __asm__ volatile(".long 0x7c2004ac"); }   /* lwsync */
void uses_lswi(void) { __asm__ volatile(".long 0x7ca444aa"); }     /* lswi r5,r4,8 */
void uses_ld(void) { __asm__ volatile(".long 0xe8640000"); }       /* ld r3,0(r4) */
#endif
