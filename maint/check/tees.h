// SPDX-License-Identifier: MIT
// Taking what an input holds from its bytes as another reader reads them, so that the
// dry run's figures need no second reading of any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellmere::maint {

// Takes the bytes of one input as its pass reads them, in file order.
class Tee {
  public:
    virtual ~Tee() = default;
    virtual void Bytes(const std::uint8_t* bytes, std::size_t size) = 0;
    // Every byte of the file went through.
    virtual void End() {}
    bool complete = false;
};

// Fixed-size records out of the bytes as they come.
class RecordTee final : public Tee {
  public:
    RecordTee(std::size_t size, std::function<void(const std::uint8_t*)> each)
        : size_(size), each_(std::move(each)) {}
    void Bytes(const std::uint8_t* bytes, std::size_t n) override;

  private:
    std::size_t size_;
    std::function<void(const std::uint8_t*)> each_;
    std::vector<std::uint8_t> held_;  // a record begun in an earlier piece of bytes
};

// The pieces of a DOS text file out of its bytes as they come, exactly as
// platform::TextReader::ReadLine takes them with room for `longest` characters: every CR
// dropped, a piece ends after its line feed or when it is full, a Ctrl-Z ends the text.
// Each piece comes with the on-disk offset where its reading began (the reader's
// Position() before it).
class PieceTee final : public Tee {
  public:
    PieceTee(std::size_t longest, std::function<void(std::string_view, std::uint64_t)> each)
        : longest_(longest), each_(std::move(each)) {}
    void Bytes(const std::uint8_t* bytes, std::size_t n) override;
    void End() override;

  private:
    void Emit();
    std::size_t longest_;
    std::function<void(std::string_view, std::uint64_t)> each_;
    std::string piece_;
    std::uint64_t offset_ = 0;  // bytes taken
    std::uint64_t start_ = 0;   // where the piece being gathered began
    bool stopped_ = false;
};

}  // namespace pellmere::maint
