#pragma once
#include "Replay.pb.h"

#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>

/// A run's record file: ReplayRecord messages one after the other, each
/// headed by its length in bytes as a base-128 varint (protobuf's
/// length-delimited stream).
namespace RecordStream {

/// The largest record a reader takes. A record costs about 60 bytes per
/// object, so this holds far more objects than a server ever has; a larger
/// length means the file is damaged, and nothing is allocated for it.
constexpr uint32_t MaxRecordBytes = 8u * 1024u * 1024u;

/// A 32-bit length takes at most five varint bytes.
constexpr int MaxLengthBytes = 5;

/// Appends the varint of `value` to `out`.
void appendVarint(uint32_t value, std::string& out);

/// Appends `record` to `out` as the file holds it: its length, then its body.
void appendRecord(Veltra::ReplayRecord const& record, std::string& out);

/// Appends records to a file through a buffer of its own: flush() hands what
/// was buffered to the system in one write, so a process killed in between
/// leaves whole records and at most one cut-off last one.
class Writer {
public:
    /// Opens `path` for appending; ok() tells whether that worked.
    explicit Writer(std::string const& path);
    ~Writer();
    Writer(Writer const&) = delete;
    Writer& operator=(Writer const&) = delete;

    bool ok() const { return file != nullptr; }
    /// Buffers the record (length and body).
    void append(Veltra::ReplayRecord const& record);
    /// Writes the buffer out; false (and the buffer dropped) when the write
    /// failed.
    bool flush();
    std::size_t buffered() const { return buffer.size(); }
    uint64_t bytesWritten() const { return written; }

private:
    std::FILE* file = nullptr;
    std::string buffer;
    uint64_t written = 0;
};

/// Reads records from a stream until its end or its first fault.
class Reader {
public:
    enum class Status {
        Record,  ///< a whole record was read
        End,     ///< the stream ended after a whole record (or was empty)
        Broken,  ///< cut off or malformed: problem() says where; reading stops
    };

    /// `name` heads the problem text (the file's name).
    Reader(std::istream& in, std::string name);

    /// The next record into `record`. After End or Broken every call
    /// returns the same.
    Status next(Veltra::ReplayRecord& record);

    /// "<name>: record <n> at byte <offset>: <what>", once Broken.
    std::string const& problem() const { return problemText; }
    /// Whole records read so far.
    uint64_t records() const { return count; }

private:
    Status fail(uint64_t at, std::string const& what);

    std::istream& in;
    std::string name;
    std::string body;
    uint64_t offset = 0;
    uint64_t count = 0;
    Status finished = Status::Record;
    std::string problemText;
};

}  // namespace RecordStream
