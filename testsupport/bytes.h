// Byte strings written and read by hand with an explicit byte order, so the
// layouts a program produces are checked independently of its own code.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace enk::testsupport {

// ---- bit patterns of floating-point values ---------------------------------
inline std::uint32_t f32_bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline float bits_f32(std::uint32_t u) { return std::bit_cast<float>(u); }
inline std::uint64_t f64_bits(double d) { return std::bit_cast<std::uint64_t>(d); }
inline double bits_f64(std::uint64_t u) { return std::bit_cast<double>(u); }

// ---- n-byte unsigned values ------------------------------------------------
// Bytes beyond the eighth are zero (a shift by 64 or more is undefined).
inline char byte_of(std::uint64_t v, int i) { return i < 8 ? static_cast<char>((v >> (8 * i)) & 0xff) : 0; }
inline void put_le(std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(byte_of(v, i));
}
inline void put_be(std::string& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(byte_of(v, i));
}
// The n bytes from `at` (from 0); a text too short throws std::out_of_range.
inline std::uint64_t get_le(const std::string& s, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}
inline std::uint64_t get_be(const std::string& s, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

// ---- little-endian typed values --------------------------------------------
inline std::string le_i16(std::int16_t v) {
    std::string s;
    put_le(s, static_cast<std::uint16_t>(v), 2);
    return s;
}
inline std::string le_i32(std::int32_t v) {
    std::string s;
    put_le(s, static_cast<std::uint32_t>(v), 4);
    return s;
}
inline std::string le_f32(float v) {
    std::string s;
    put_le(s, f32_bits(v), 4);
    return s;
}
inline std::string le_f64(double v) {
    std::string s;
    put_le(s, f64_bits(v), 8);
    return s;
}
inline std::int32_t i32_at(const std::string& s, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(get_le(s, at, 4)));
}
inline float f32_at(const std::string& s, std::size_t at) {
    return bits_f32(static_cast<std::uint32_t>(get_le(s, at, 4)));
}
inline double f64_at(const std::string& s, std::size_t at) { return bits_f64(get_le(s, at, 8)); }

// ---- the agent protocol ----------------------------------------------------

// The 256-byte identification field: the text, zero-filled (cut at 256).
inline std::string ident_field(const std::string& text) {
    std::string f = text.substr(0, 256);
    f.resize(256, '\0');
    return f;
}

// An agent's 264-byte hand-shake reply in little-endian order: run time,
// identification field, benchmark.
inline std::string agent_reply(std::int32_t run_time, const std::string& ident, float bench) {
    return le_i32(run_time) + ident_field(ident) + le_f32(bench);
}

// The manager's 34-byte connection hand-shake: marker, node number, version
// and the five integers (parameter and output counts, run time limit, SVD
// flag, a spare).
inline std::string manager_handshake(int np, int no, int time_limit = 0, int node = 1,
                                     const std::string& version = "18.7    ", int svd_flag = 0) {
    return le_i16(1) + le_i32(node) + version + le_i32(np) + le_i32(no) + le_i32(time_limit) + le_i32(svd_flag) +
           le_i32(0);
}

// A run command: the command code, the parameter values and the four
// integers of the block that follows them.
inline std::string run_command(const std::vector<double>& values, const std::vector<int>& block = {1, 0, 0, 0},
                               int command = 1) {
    std::string msg = le_i32(command);
    for (double v : values) msg += le_f64(v);
    for (int b : block) msg += le_i32(b);
    return msg;
}

}  // namespace enk::testsupport
