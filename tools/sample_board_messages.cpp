// SPDX-License-Identifier: MIT
// The sample board's message areas under MSGS\: index files with active, deleted and
// expired records and references between them, data files of chains that the board wrote
// in blocks of 1 to 7 units in scattered order, and every user's last-read pointers.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/user_record.h"
#include "tools/sample_board.h"

namespace pellmere::tools {

namespace {

constexpr std::size_t kUnit = 128;
constexpr std::size_t kIndexRecord = 128;
constexpr std::size_t kMessagePath = 0x029E;
constexpr std::size_t kMessageAreaFlags = 0x02DF;
constexpr const char* kDirectory = "MSGS";

const char* const kWords[] = {"the",   "sysop", "board",  "modem", "baud", "file",   "door",
                              "game",  "night", "upload", "new",   "old",  "please", "thanks",
                              "reply", "ansi",  "echo",   "node",  "fido", "chess",  "and",
                              "of",    "to",    "is",     "it",    "call", "again",  "later"};

// A pool of message text; each message takes a slice of it at a random place.
std::string MakeTextPool(SampleRandom& random, std::size_t longestText) {
    std::string pool;
    std::size_t lineLength = 0;
    while (pool.size() < std::max<std::size_t>(65536, longestText + 4096)) {
        const char* word = kWords[random.Below(sizeof kWords / sizeof kWords[0])];
        pool += word;
        lineLength += std::strlen(word) + 1;
        if (lineLength > 60 + random.Below(15)) {
            pool += "\r\n";
            lineLength = 0;
        } else {
            pool += ' ';
        }
    }
    return pool;
}

// Mostly short messages, a few long ones up to the largest size asked for.
std::size_t TextLength(SampleRandom& random, unsigned maxText) {
    if (maxText == 0) return 0;
    const unsigned roll = random.Below(100);
    std::size_t length;
    if (roll < 75) {
        length = 80 + random.Below(1120);
    } else if (roll < 95) {
        length = 1200 + random.Below(2300);
    } else {
        length = 3500 + random.Below(maxText > 3500 ? maxText - 3500 + 1 : 1);
    }
    return std::min<std::size_t>(std::max<std::size_t>(length, 1), maxText);
}

std::string DataHeader(unsigned long records, unsigned long units, unsigned active) {
    char text[kUnit + 1];
    text[0] = static_cast<char>(0xFF);
    std::snprintf(text + 1, 28, "%10.10lu;%10.10lu;%5.5u", records, units, active % 65536);
    text[28] = static_cast<char>(0xFF);
    std::snprintf(text + 29, 100, "%-99.99s", " ");
    return std::string(text, kUnit);
}

struct Block {
    unsigned message;  // index record it belongs to
    unsigned units;
    std::size_t textBegin;  // slice of the message's text it carries
    std::size_t textEnd;
    std::uint32_t position = 0;  // unit number in the data file
};

struct Message {
    std::size_t poolOffset = 0;
    std::vector<unsigned> blocks;  // indexes into the area's block list, in chain order
};

// The day `days` from the board's today in DateTimeBytes.
void KeepUntil(const SampleBoard& board, int days, std::uint8_t* out, SampleRandom& random) {
    const auto [year, month, day] = DaysFromToday(board, days);
    out[0] = static_cast<std::uint8_t>(year - 1900);
    out[1] = static_cast<std::uint8_t>(month);
    out[2] = static_cast<std::uint8_t>(day);
    out[3] = static_cast<std::uint8_t>(random.Below(24));
    out[4] = static_cast<std::uint8_t>(random.Below(60));
    out[5] = static_cast<std::uint8_t>(random.Below(60));
}

void FillIndexRecord(const SampleBoard& board, SampleRandom& random, std::uint8_t* record,
                     unsigned position) {
    // The board's own fields (names, subject, flags) are carried unchanged: random bytes.
    for (std::size_t i = 0; i < kIndexRecord; ++i)
        record[i] = static_cast<std::uint8_t>(random.Next());
    const unsigned roll = random.Below(100);
    record[0] = roll < 8 ? 0 : static_cast<std::uint8_t>(1 + random.Below(255));
    const unsigned age = random.Below(100);
    int days;
    if (age < 10) {
        days = -1 - static_cast<int>(random.Below(300));  // expired
    } else if (age < 13) {
        days = 0;  // kept until today: stays
    } else {
        days = 1 + static_cast<int>(random.Below(300));
    }
    KeepUntil(board, days, record + 101, random);
    std::uint16_t reference = 0;
    const unsigned kind = random.Below(100);
    if (kind < 30 && position > 0) {
        reference =
            static_cast<std::uint16_t>(position - 1 - random.Below(std::min(position, 40u)));
    } else if (kind < 33) {
        reference = static_cast<std::uint16_t>(position + 1 + random.Below(20));  // not reached yet
    }
    PutU16(record + 108, reference);
}

void WriteArea(SampleBoard& board, unsigned area, unsigned messages, const std::string& pool) {
    SampleRandom& random = board.random;
    std::vector<std::uint8_t> index(static_cast<std::size_t>(messages) * kIndexRecord);
    std::vector<Message> chains(messages);
    std::vector<Block> blocks;
    for (unsigned m = 0; m < messages; ++m) {
        FillIndexRecord(board, random, &index[m * kIndexRecord], m);
        if (random.Chance(3)) continue;  // a message without text
        const std::size_t length = TextLength(random, board.options.maxTextBytes);
        chains[m].poolOffset = random.Below(static_cast<std::uint32_t>(pool.size() - length));
        for (std::size_t taken = 0; taken < length;) {
            const unsigned units = 1 + random.Below(7);
            const std::size_t end = std::min(length, taken + units * kUnit - 6);
            chains[m].blocks.push_back(static_cast<unsigned>(blocks.size()));
            blocks.push_back({m, units, taken, end});
            taken = end;
        }
    }

    // Where the board put the blocks: messages roughly in the order they were posted,
    // neighbours swapped, a chain's blocks not always in chain order, some chains moved
    // to the end of the file when they were edited, and free blocks left by old messages.
    std::vector<unsigned> order(messages);
    for (unsigned m = 0; m < messages; ++m) order[m] = m;
    for (unsigned m = 0; m + 1 < messages; ++m)
        if (random.Chance(30))
            std::swap(order[m], order[m + 1 + random.Below(std::min(7u, messages - m - 1))]);
    std::vector<unsigned> moved;
    std::vector<unsigned> layout;  // block indexes in file order; ~0u = a free block
    auto place = [&](unsigned m) {
        std::vector<unsigned> chainBlocks = chains[m].blocks;
        if (chainBlocks.size() > 1 && random.Chance(40))
            for (std::size_t i = chainBlocks.size() - 1; i > 0; --i)
                std::swap(chainBlocks[i],
                          chainBlocks[random.Below(static_cast<std::uint32_t>(i + 1))]);
        for (unsigned b : chainBlocks) {
            layout.push_back(b);
            if (random.Chance(2)) layout.push_back(~0u);
        }
    };
    for (unsigned m : order) {
        if (random.Chance(3)) {
            moved.push_back(m);
        } else {
            place(m);
        }
    }
    for (unsigned m : moved) place(m);

    std::vector<unsigned> freeUnits;
    std::uint32_t next = 1;
    for (unsigned b : layout) {
        if (b == ~0u) {
            freeUnits.push_back(1 + random.Below(7));
            next += freeUnits.back();
        } else {
            blocks[b].position = next;
            next += blocks[b].units;
        }
    }
    const std::uint32_t units = next;

    std::vector<std::uint8_t> data(static_cast<std::size_t>(units) * kUnit, 0);
    std::size_t freeIndex = 0;
    std::uint32_t at = 1;
    for (unsigned b : layout) {
        std::uint8_t* out = &data[static_cast<std::size_t>(at) * kUnit];
        if (b == ~0u) {
            const unsigned size = freeUnits[freeIndex++];
            out[0] = 0xFF;
            out[1] = static_cast<std::uint8_t>(size);
            std::memcpy(out + 6, pool.data() + random.Below(30000), size * kUnit - 6);
            at += size;
            continue;
        }
        const Block& block = blocks[b];
        const Message& chain = chains[block.message];
        const auto it = std::find(chain.blocks.begin(), chain.blocks.end(), b);
        const bool last = it + 1 == chain.blocks.end();
        out[0] = 0xFF;
        out[1] = static_cast<std::uint8_t>(block.units);
        PutU32(out + 2, last ? 0 : blocks[*(it + 1)].position);
        std::memcpy(out + 6, pool.data() + chain.poolOffset + block.textBegin,
                    block.textEnd - block.textBegin);
        at += block.units;
    }

    unsigned active = 0;
    for (unsigned m = 0; m < messages; ++m) {
        std::uint8_t* record = &index[m * kIndexRecord];
        if (record[0] != 0) ++active;
        std::uint32_t pointer = chains[m].blocks.empty() ? 0 : blocks[chains[m].blocks[0]].position;
        const unsigned fault = random.Below(1000);
        if (pointer != 0 && fault < 5) {
            pointer = units + 1 + random.Below(1000);  // lost: beyond the end of the file
        } else if (pointer != 0 && fault < 8) {
            // A chain that runs back into itself.
            const Block& lastBlock = blocks[chains[m].blocks.back()];
            PutU32(&data[static_cast<std::size_t>(lastBlock.position) * kUnit + 2], pointer);
        }
        PutU32(record + 124, pointer);
    }

    // The board's header lags behind the last few messages it stored.
    const std::string header = DataHeader(messages > 3 ? messages - 3 : 0,
                                          units > 5 ? units - 5 : 1, active > 2 ? active - 2 : 0);
    std::memcpy(data.data(), header.data(), kUnit);
    // One area ends its index in a piece of a record, as after a crash of the board.
    if (area % 5 == 1) index.resize(index.size() + 40, 0x5A);

    const std::string stem = board.Path(std::string(kDirectory) + "/MSG" + std::to_string(area));
    WriteWholeFile(stem + ".IDX", index.data(), index.size());
    WriteWholeFile(stem + ".DAT", data.data(), data.size());
}

void SetLastReadPointers(SampleBoard& board, unsigned area, unsigned messages) {
    SampleRandom& random = board.random;
    const std::size_t users = board.users.size() / user::kRecordSize;
    for (std::size_t u = 0; u < users; ++u) {
        const unsigned roll = random.Below(100);
        std::uint16_t pointer = 0;
        if (roll < 2) {
            pointer = static_cast<std::uint16_t>(32769 + random.Below(32767));  // reads as none
        } else if (roll < 5) {
            pointer = static_cast<std::uint16_t>(messages + 1 + random.Below(100));  // past the end
        } else if (roll < 75 && messages > 0) {
            pointer = static_cast<std::uint16_t>(1 + random.Below(messages));
        }
        PutU16(&board.users[u * user::kRecordSize + user::LastReadOffset(area)], pointer);
    }
}

}  // namespace

void WriteMessageAreas(SampleBoard& board) {
    const unsigned areas = std::min(board.options.messageAreas, 64u);
    const std::string path = std::string(kDirectory) + "\\";
    std::memcpy(&board.setup[kMessagePath], path.c_str(), path.size() + 1);
    const std::string directory = board.Path(kDirectory);
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "make_sample_board: cannot create %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        std::exit(2);
    }
    const std::string pool = MakeTextPool(board.random, board.options.maxTextBytes);

    std::vector<bool> used(64, false);
    for (unsigned i = 0; i < areas; ++i) {
        const unsigned area = i * 64 / areas;
        used[area] = true;
        // Every third area is purged by /M but left out of the recount (no bit 7).
        const std::uint8_t flag = i % 3 == 2
                                      ? static_cast<std::uint8_t>(1 + board.random.Below(0x7F))
                                      : static_cast<std::uint8_t>(0x80 | board.random.Below(0x80));
        board.setup[kMessageAreaFlags + area] = flag;
        WriteArea(board, area, board.options.messagesPerArea, pool);
        SetLastReadPointers(board, area, board.options.messagesPerArea);
    }
    // An area the board no longer serves: its files must stay as they are.
    for (unsigned area = 0; area < 64; ++area) {
        if (used[area]) continue;
        WriteArea(board, area, std::min(board.options.messagesPerArea, 10u), pool);
        break;
    }
}

}  // namespace pellmere::tools
