/*
 * Turns replay records into the length-prefixed byte stream and reads them back. appendVarint and
 * appendRecord build the bytes; Writer gathers them in its buffer and hands them to the file only
 * on flush(), counting the bytes written. Reader takes one record per next() call and keeps a byte
 * offset and a record count, so a fault names the record and byte where it began. The first End or
 * Broken is kept, and every later call returns it.
 */
#include "Common/Replay/RecordStream.h"

#include <algorithm>
#include <cmath>

namespace RecordStream {

namespace {

/// Bodies are read in pieces of this size, so a length that promises more
/// than the file holds costs no more memory than the file has.
constexpr std::size_t ReadPiece = 64 * 1024;

// A record parses even with NaN or infinite coordinates, so next() rejects such objects through
// these checks.
bool finite(Veltra::Position const& p) { return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z()); }

bool finite(Veltra::Orientation const& q) {
    return std::isfinite(q.x()) && std::isfinite(q.y()) && std::isfinite(q.z()) && std::isfinite(q.w());
}

}  // namespace

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last; 300
// becomes 0xAC then 0x02.
void appendVarint(uint32_t value, std::string& out) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void appendRecord(Veltra::ReplayRecord const& record, std::string& out) {
    // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on, so it must
    // come first and the record must not change between the two calls.
    const std::size_t size = record.ByteSizeLong();
    appendVarint(static_cast<uint32_t>(size), out);
    const std::size_t at = out.size();
    // The body is serialized straight into the grown tail of `out`, after the length already
    // appended.
    out.resize(at + size);
    record.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&out[at]));
}

// A failed open leaves `file` null, and append, flush and the destructor then do nothing.
Writer::Writer(std::string const& path) : file(std::fopen(path.c_str(), "ab")) {}

Writer::~Writer() {
    if (!file) return;
    flush();
    std::fclose(file);
}

void Writer::append(Veltra::ReplayRecord const& record) {
    if (!file) return;
    appendRecord(record, buffer);
}

bool Writer::flush() {
    // With nothing buffered, the result only says whether the file is open; after a write the
    // buffer is dropped whatever happened, and `written` also counts a partial write.
    if (!file || buffer.empty()) return file != nullptr;
    const std::size_t done = std::fwrite(buffer.data(), 1, buffer.size(), file);
    const bool ok = done == buffer.size() && std::fflush(file) == 0;
    written += done;
    buffer.clear();
    return ok;
}

Reader::Reader(std::istream& in, std::string name) : in(in), name(std::move(name)) {}

Reader::Status Reader::fail(uint64_t at, std::string const& what) {
    // The failing record is not yet counted, hence count + 1.
    problemText = name + ": record " + std::to_string(count + 1) + " at byte " + std::to_string(at) + ": " + what;
    finished = Status::Broken;
    return finished;
}

Reader::Status Reader::next(Veltra::ReplayRecord& record) {
    if (finished != Status::Record) return finished;
    const uint64_t start = offset;
    uint32_t length = 0;
    for (int i = 0;; ++i) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) {
            if (i == 0) return finished = Status::End;
            return fail(start, "cut off in its length");
        }
        ++offset;
        const auto byte = static_cast<uint32_t>(c);
        // Four bytes carry 28 bits, so a fifth byte may add only 4 more; anything over 0x0f there,
        // a continuation bit included, would overflow, and no sixth byte is ever read.
        if (i == MaxLengthBytes - 1 && byte > 0x0f) return fail(start, "its length is not a 32-bit varint");
        length |= (byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) break;
    }
    // Checked before any memory is taken for the body.
    if (length > MaxRecordBytes)
        return fail(start, "length " + std::to_string(length) + " is over the limit of " +
                               std::to_string(MaxRecordBytes) + " bytes");
    body.clear();
    while (body.size() < length) {
        const std::size_t want = std::min<std::size_t>(ReadPiece, length - body.size());
        const std::size_t had = body.size();
        body.resize(had + want);
        in.read(&body[had], static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        offset += got;
        // A short read means the stream ended inside the body; `offset` has still advanced by what
        // was read.
        if (got < want)
            return fail(start, "cut off after " + std::to_string(had + got) + " of its " + std::to_string(length) +
                                   " bytes");
    }
    record.Clear();
    // The partial parse and the check say nothing on standard error; the
    // reader's problem is the diagnostic.
    if (!record.ParsePartialFromString(body) || !record.IsInitialized())
        return fail(start, "not a record (" + std::to_string(length) + " bytes)");
    for (Veltra::RecordedObject const& o : record.objects())
        if (!finite(o.position()) || !finite(o.orientation()) || (o.has_health() && !std::isfinite(o.health())))
            return fail(start, "object " + std::to_string(o.id()) + " has a position or orientation that is not finite");
    // Only records that passed every check are counted, so records() and the next problem's number
    // agree.
    ++count;
    return Status::Record;
}

}  // namespace RecordStream
