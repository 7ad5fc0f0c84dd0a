// Runs one classic floating-point instruction, then exits 0. A core without
// an FPU, under a kernel that emulates none, is stopped there with SIGILL:
// the board's tests run it to show that the board really stops what a
// hard-float build holds. It is the one program built for the board that
// holds such an instruction, on purpose; the instruction check leaves it out.
int main()
{
    // fadd f1,f2,f3, as the bare word: the soft-float build's assembler
    // would refuse the mnemonic.
    __asm__ volatile(".long 0xfc22182a");
    return 0;
}
