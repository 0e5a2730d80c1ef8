// SPDX-License-Identifier: MIT
// The board's bytes as UTF-8: the characters of code page 437, also when the check's
// threads convert at the same time.
#include "maint/check/cp437.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pellmere::maint {
namespace {

// Checks Cp437ToUtf8 first against pairs of input bytes and expected UTF-8, then under load: four
// threads convert a string of all 256 byte values over and over, and their results must equal the
// one made beforehand on a single thread.
TEST(Cp437ToUtf8, GivesTheCodePagesCharacters) {
    struct Case {
        const char* name;
        std::string bytes, utf8;
    };
    const Case cases[] = {
        {"ASCII stays", "JOHN SMITH", "JOHN SMITH"},
        {"accented letters", "REN\x82 M\x81LLER", "REN\xC3\xA9 M\xC3\xBCLLER"},
        {"box drawing", "\xB3\xC4\xDA", "\xE2\x94\x82\xE2\x94\x80\xE2\x94\x8C"},
        {"sharp s and the last byte", "\xE1\xFF", "\xC3\x9F\xC2\xA0"},
    };
    for (const Case& c : cases) EXPECT_EQ(Cp437ToUtf8(c.bytes), c.utf8) << c.name;
}

TEST(Cp437ToUtf8, ThreadsConvertingAtOnceGetWhatOneGets) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string expected = Cp437ToUtf8(all);
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
        // t is captured by value because the loop goes on changing it. Each thread writes only its
        // own element of got, whose size stays fixed, so no lock is needed.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                got[t] = Cp437ToUtf8(all);
                // Stopping here keeps the wrong text in got[t] for the check after the joins; a
                // later good round would overwrite it.
                if (got[t] != expected) return;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace pellmere::maint
