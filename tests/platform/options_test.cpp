// SPDX-License-Identifier: MIT
// The long options are picked out of the arguments, and every other argument stays where
// the program's own command line expects it.
#include "platform/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellmere::platform {
namespace {

constexpr int kHelp = 0x100;
constexpr int kVersion = 0x101;
constexpr int kRecover = 0x102;
constexpr LongOption kOptions[] = {{"help", kHelp}, {"version", kVersion}, {"recover", kRecover}};

TEST(LongOptionsIn, FindsTheOptionsAndLeavesTheRest) {
    struct Case {
        std::vector<std::string> args;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {{}, {}},
        {{"/A", "/U"}, {}},
        {{"--help"}, {kHelp}},
        {{"/A", "--version", "/M"}, {kVersion}},
        {{"--recover", "--help"}, {kRecover, kHelp}},
        {{"--vers"}, {kVersion}},  // unambiguous abbreviation
        {{"--re"}, {kRecover}},
        {{"--helpme"}, {}},           // not a known option
        {{"-h", "-d", "-help"}, {}},  // single dashes are the program's
        {{"--", "--help"}, {}},       // "--" ends the options
        {{"12AB:34CD", "1", "-d", "--help"}, {kHelp}},
        {{"--help=yes"}, {}},  // takes no value
    };
    for (const Case& c : cases) {
        std::vector<std::string> copy = c.args;
        std::vector<char*> argv = {const_cast<char*>("program")};
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string shown;
        for (const std::string& a : c.args) shown += "[" + a + "]";

        const std::vector<int> codes =
            LongOptionsIn(static_cast<int>(argv.size() - 1), argv.data(), kOptions);
        EXPECT_EQ(codes, c.codes) << shown;
        // The arguments keep their order, for the program's own reading of them.
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            EXPECT_EQ(std::string(argv[i + 1]), c.args[i]) << shown;
        }
    }
}

}  // namespace
}  // namespace pellmere::platform
