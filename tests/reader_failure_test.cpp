// cairnvar's loader failures that a real image cannot provoke: a read or a
// close of the device that fails, and an allocation that fails, made to
// happen by the fault-injection layer. Each prints its step's message and
// ends with the error number as the status, listing and looking up nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "envimage.h"
#include "fault_injection.h"
#include "process.h"
#include "scratch.h"

using testsupport::error_text;
using testsupport::run;
using testsupport::run_options;
using testsupport::run_result;

namespace {

class ReaderFault : public testing::Test {
protected:
    void SetUp() override
    {
        if (!faultinjection::available())
            GTEST_SKIP() << "fault injection needs the native programs and FAULT_SHIM";
        img = dir.file("env.img", envimage::block(envimage::data_area({"a=1", "b=2"}, 60)));
    }

    run_result cairnvar(const std::string &rules, std::vector<std::string> args)
    {
        args.insert(args.begin(), testsupport::program_path("CAIRNVAR"));
        run_options options;
        options.env = faultinjection::environment(rules);
        options.timeout = 10;
        return run(args, options);
    }

    testsupport::scratch_dir dir;
    std::string img;
};

TEST_F(ReaderFault, EachFailingStepPrintsItsMessageAndEndsWithTheErrorNumber)
{
    const struct {
        std::string rule;  // "@image" is added where the rule is about the device
        bool on_image;
        int status;
        std::string message;  // before the device path
        int error;
    } cases[] = {
        {"read:1=EIO", true, EIO, "CRC read error on ", EIO},
        {"read:2=EIO", true, EIO, "Read error on ", EIO},
        // A read that brings less than asked, as a device may, is not
        // repeated: the load fails, and no error number is current.
        {"read:1=short:3", true, 1, "CRC read error on ", 0},
        {"read:2=short:59", true, 1, "Read error on ", 0},
        // The whole block has been read, yet a failing close fails the load.
        {"close:1=EIO", true, EIO, "I/O error on ", EIO},
        {"close:1=ENOSPC", true, ENOSPC, "I/O error on ", ENOSPC},
        {"calloc:1=ENOMEM", false, ENOMEM, "", ENOMEM},
    };
    for (const auto &c : cases) {
        const std::string rule = c.on_image ? c.rule + "@" + img : c.rule;
        const std::string err = !c.message.empty() ? c.message + img + ": " + error_text(c.error) + "\n"
                                                   : "Not enough memory for environment (60 bytes)\n";
        // Neither a listing nor a lookup follows a failed load.
        for (const std::vector<std::string> &names : {std::vector<std::string>{}, {"a"}}) {
            std::vector<std::string> args = {"-d", img, "-o", "0", "-s", "64"};
            args.insert(args.end(), names.begin(), names.end());
            const run_result got = cairnvar(rule, args);
            const std::string shown = c.rule + (names.empty() ? " listing" : " lookup");
            EXPECT_EQ(got.status, c.status) << shown;
            EXPECT_EQ(got.err, err) << shown;
            EXPECT_EQ(got.out, "") << shown;
        }
    }
}

// The second copy's steps and the scan's fail as a single block's do: the
// step's message, its error number, nothing printed.
TEST_F(ReaderFault, TheSecondCopyAndTheScanFailAsTheLoaderDoes)
{
    const std::string pair = dir.file("pair.img", envimage::copy(envimage::data_area({"a=1"}, 59), 1) +
                                                      envimage::copy(envimage::data_area({"a=2"}, 59), 2));
    const std::string flash = dir.file("flash.img", std::string(200000, '\xff') + envimage::block(envimage::data_area({"a=1"}, 508)));
    const struct {
        std::string rules;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"read:4=EIO@" + pair, {"-d", pair, "-o", "0", "-s", "64", "-r", "40"}, EIO, "Read error on " + pair},
        {"close:2=EIO@" + pair, {"-d", pair, "-o", "0", "-s", "64", "-r", "40"}, EIO, "I/O error on " + pair},
        {"calloc:2=ENOMEM", {"-d", pair, "-o", "0", "-s", "64", "-r", "40"}, ENOMEM, ""},
        {"read:2=EIO@" + flash, {"-S", "-d", flash}, EIO, "Read error on " + flash},
        {"open:1=EACCES@" + flash, {"-S", "-d", flash}, EACCES, "Can't open " + flash},
    };
    for (const auto &c : cases) {
        const run_result got = cairnvar(c.rules, c.args);
        const std::string err = !c.err.empty() ? c.err + ": " + error_text(c.status) + "\n"
                                               : "Not enough memory for environment (60 bytes)\n";  // the flag byte and the data area
        EXPECT_EQ(got.status, c.status) << c.rules;
        EXPECT_EQ(got.out, "") << c.rules;
        EXPECT_EQ(got.err, err) << c.rules;
    }
}

// The layer itself: a rule that does not fire changes nothing, and one it
// cannot read stops the program rather than passing unnoticed.
TEST_F(ReaderFault, TheLayerActsOnlyAsItsRulesSay)
{
    run_result got = cairnvar("read:3=EIO@" + img + ";close:1=EIO@/elsewhere", {"-d", img, "-o", "0", "-s", "64"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "a=1\nb=2\n");
    EXPECT_EQ(got.err, "");

    for (const char *rules : {"read:0=EIO", "read:1=ENOSUCH", "reed:1=EIO", "calloc:1=ENOMEM@/x", "close:1=short:3"}) {
        got = cairnvar(rules, {"-d", img, "-o", "0", "-s", "64"});
        EXPECT_EQ(got.status, 125) << rules;
        EXPECT_EQ(got.out, "") << rules;
        EXPECT_NE(got.err.find("FAULTS rule"), std::string::npos) << rules << ": " << got.err;
    }
}

}  // namespace
