// A hash index over a table of names, so that looking a name up costs the
// same for the millionth line of a file as for the first. Not part of the
// library's interface: only controlfile/*.cpp and its tests include it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace enk {

// Indexes names[1..n] of a table whose entries are stored in lower case
// (trailing blanks do not count, as in every name comparison of the
// reader). The index refers to the table's strings: the table must not be
// changed or moved while the index is used.
//
// A table may hold a name more than once; find() then gives the entry that
// a search from `hint` forward to n, then backward from hint - 1 to 1,
// meets first, which is the result of foundation's find_name.
class NameIndex {
public:
    // Indexes names[1..n] (n is cut to the table's last entry). Status 0;
    // 1 with the no-memory message when the index cannot be allocated.
    int build(const std::vector<std::string>& names, int n);
    // Drops the index and its storage.
    void clear();
    bool built() const { return built_; }

    // The key folded to lower case and looked up. Found: hint := the entry,
    // status 0. Not found: status 1, hint unchanged. A hint outside 1..n
    // counts as 1.
    int find(std::string_view key, int& hint) const;
    // The first entry holding the key (lower case folding as above); 0 when
    // none does.
    int find_first(std::string_view key) const;
    // The same for keys that repeat or follow the table's order, as the
    // groups of parameter lines and the tie lines do: the entry at `hint`
    // and the one after it are tried before the hash. Found: hint := the
    // entry that holds the key there or, from the hash, the first one. Not
    // found: 0, hint unchanged.
    int find_first(std::string_view key, int& hint) const;

private:
    // One distinct name per used slot: its hash and `ref`, the name's only
    // entry (> 0) or, for a name held more than once, -(d + 1) with d its
    // range in ranges_. 8 bytes a slot keeps the index small next to the
    // table it serves.
    struct Slot {
        std::uint32_t hash = 0;
        int ref = 0;   // 0: the slot is empty
    };
    // A name held more than once: its first entry and its entries, in
    // ascending order, at entries_[begin .. end - 1].
    struct Range {
        int first = 0;
        int begin = 0;
        int end = 0;
    };
    int first_entry(const Slot& slot) const;
    const Slot* slot_of(std::string_view name, std::uint32_t hash) const;
    static std::string_view trimmed(const std::string& text);
    // The key as the table stores names: trailing blanks off, folded to
    // lower case (into folded) only when it holds a capital.
    static std::string_view normalised(std::string_view key, std::string& folded);

    const std::vector<std::string>* names_ = nullptr;
    int n_ = 0;
    bool built_ = false;
    // Open addressing, at most two thirds full.
    std::vector<Slot> slots_;
    std::vector<Range> ranges_;
    std::vector<int> entries_;
    // first_of_[i]: the first entry holding the name of entry i.
    std::vector<int> first_of_;
};

}  // namespace enk
