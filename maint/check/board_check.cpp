// SPDX-License-Identifier: MIT
// The check's driver: its parts in order, the message areas and users on a thread of their own.
#include "maint/check/board_check.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "maint/check/check_state.h"
#include "platform/parallel.h"
#include "platform/vfs.h"

namespace pellmere::maint {

namespace {

using checker::Check;
using checker::CheckFileIndex;
using checker::CheckLeftovers;
using checker::CheckMessageArea;
using checker::CheckMessageCounters;
using checker::CheckPaths;
using checker::CheckRegistrationIndex;
using checker::CheckSetupFile;
using checker::CheckUsers;
using platform::DosStatus;

void Merge(CheckSummary& into, const CheckSummary& from) {
    for (std::size_t k = 0; k < kKindCount; ++k) into.count[k] += from.count[k];
    into.pendingJournal = into.pendingJournal || from.pendingJournal;
}

// Message areas checked at the same time; each holds a few bytes per unit of its data file.
constexpr unsigned kAreaThreads = 3;

// The flagged message areas, each into its own part of the report, a few side by side
// (`beside`); then the users, whose last-read pointers go by the areas, and the counters of
// both into `users`. The first failure of an area, in the areas' order, is the failure.
DosStatus CheckMessagesAndUsers(Check& users, const std::vector<unsigned>& areas,
                                const std::vector<ProblemSink*>& sections, bool beside) {
    std::vector<std::unique_ptr<Check>> checks;
    std::vector<DosStatus> failures(areas.size());
    for (std::size_t i = 0; i < areas.size(); ++i) {
        checks.push_back(std::make_unique<Check>(users.run, *sections[i], users.stopAsked));
        checks.back()->setup = users.setup;
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < areas.size(); i = next++) {
            failures[i] = CheckMessageArea(*checks[i], areas[i]);
            // Once one area fails, the others need not be read.
            if (!failures[i].ok()) next = areas.size();
        }
    };
    std::vector<std::thread> helpers;
    const unsigned threads = beside ? std::min(kAreaThreads, platform::UsableThreads()) : 1;
    for (unsigned t = 1; t < threads && t < areas.size(); ++t) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
    for (std::size_t i = 0; i < areas.size(); ++i) {
        if (!failures[i].ok()) return failures[i];
        const Check& area = *checks[i];
        Merge(users.result, area.result);
        users.lastMessage[areas[i]] = area.lastMessage[areas[i]];
        users.activeCount[areas[i]] = area.activeCount[areas[i]];
    }
    if (auto s = CheckUsers(users); !s.ok()) return s;
    CheckMessageCounters(users);
    return DosStatus::Ok();
}

}  // namespace

DosStatus CheckBoard(RunState& run, CheckReportWriter& report, CheckSummary& summary) {
    Check c(run, report);
    if (auto s = InOrder(c, CheckSetupFile, CheckPaths, CheckLeftovers); !s.ok()) return s;
    // Reading the message files and searching the download directories each take a good
    // part of the check; side by side, the check takes about the time of the longer one.
    // The thread hands its failure back once it has been joined.
    const bool beside = platform::CurrentFileSystem().ServesSeveralThreads();
    std::vector<unsigned> areas;
    for (unsigned area = 0; area < SetupRecord::kAreas; ++area)
        if (c.setup.messageAreaFlags(area) != 0) areas.push_back(area);
    std::vector<ProblemSink*> sections;
    for (std::size_t i = 0; i < areas.size(); ++i)
        sections.push_back(beside ? &report.BeginSection() : &report);
    std::atomic<bool> stop{false};
    Check messages(run, beside ? report.BeginSection() : report, &stop);
    messages.setup = c.setup;
    Print(run, "Checking message areas and users (USER.DAT)\n\r");
    DosStatus messagesRead;
    std::thread reader;
    if (beside) {
        reader = std::thread(
            [&] { messagesRead = CheckMessagesAndUsers(messages, areas, sections, true); });
    } else {
        messagesRead = CheckMessagesAndUsers(messages, areas, sections, false);
        if (!messagesRead.ok()) return messagesRead;
    }
    const DosStatus indexes = InOrder(c, CheckRegistrationIndex, CheckFileIndex);
    if (beside) {
        // A failure here ends the check: the thread need not read on.
        if (!indexes.ok()) stop = true;
        reader.join();
        // The thread's failure is told as a failed read, whatever call it came from.
        if (indexes.ok() && !messagesRead.ok()) messagesRead = ReadFailure(messagesRead);
    }
    if (!indexes.ok()) return indexes;
    if (!messagesRead.ok()) return messagesRead;
    Merge(c.result, messages.result);
    summary = c.result;
    return DosStatus::Ok();
}

}  // namespace pellmere::maint
