// The record file's stream: what a writer appends a reader gives back, and a
// damaged file yields its whole records and then says where it broke.
#include "Common/Replay/RecordStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using RecordStream::Reader;

// Builds a record whose objects differ by index. Each id puts the server in the high 32 bits and
// adds 2 + i, so makeRecord(1, 1000, 3) gives ids 4294967298 to 4294967300. Type alternates 0/1,
// every third object is blue, y is minus the time, and health is set only on even indexes, so
// records hold objects both with and without it.
Veltra::ReplayRecord makeRecord(uint32_t server, uint32_t time, int objects) {
    Veltra::ReplayRecord r;
    r.set_serverid(server);
    r.set_syncedtime(time);
    for (int i = 0; i < objects; ++i) {
        Veltra::RecordedObject* o = r.add_objects();
        o->set_id((static_cast<uint64_t>(server) << 32) + 2 + static_cast<uint64_t>(i));
        o->set_objecttype(i % 2);
        o->set_blueteam(i % 3 == 0);
        o->mutable_position()->set_x(static_cast<float>(i) * 1.5f);
        o->mutable_position()->set_y(-static_cast<float>(time));
        o->mutable_position()->set_z(0.25f);
        o->mutable_orientation()->set_x(0.0f);
        o->mutable_orientation()->set_y(0.0f);
        o->mutable_orientation()->set_z(0.0f);
        o->mutable_orientation()->set_w(1.0f);
        if (i % 2 == 0) o->set_health(100.0f - static_cast<float>(i));
    }
    return r;
}

// Concatenates each record's framed bytes in order. Encoding a prefix of a list therefore gives
// the byte offset where that prefix ends.
std::string encode(std::vector<Veltra::ReplayRecord> const& records) {
    std::string out;
    for (auto const& r : records) RecordStream::appendRecord(r, out);
    return out;
}

/// Reads everything: the records, and the status that ended the reading.
struct ReadAll {
    // Every record the reader gave back before it stopped.
    std::vector<Veltra::ReplayRecord> records;
    // Status of the call that ended the loop, so never Record.
    Reader::Status end;
    // Text from reader.problem() once reading has ended.
    std::string problem;
};

// The reader is named "rec.bin", and that name starts every problem message the tests match.
// Reading stops at the first status other than Record.
ReadAll readAll(std::string const& bytes) {
    std::istringstream in(bytes);
    Reader reader(in, "rec.bin");
    ReadAll result;
    Veltra::ReplayRecord r;
    while ((result.end = reader.next(r)) == Reader::Status::Record) result.records.push_back(r);
    result.problem = reader.problem();
    // Once ended, it stays ended.
    EXPECT_EQ(result.end, reader.next(r));
    return result;
}

class TempFile {
public:
    // Adding the process id keeps concurrent test processes off one file. Removing any leftover
    // makes the file hold only what this test appends.
    TempFile() : path(::testing::TempDir() + "veltra_record_" + std::to_string(::getpid()) + ".bin") {
        std::remove(path.c_str());
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string const path;
};

// The second writer opens the same path and adds a third record. Expecting all three back shows
// that opening an existing file keeps its contents.
TEST(RecordStream, WriterAppendsWhatTheReaderGivesBackAcrossFlushesAndReopening) {
    TempFile file;
    const std::vector<Veltra::ReplayRecord> records{makeRecord(1, 1000, 3), makeRecord(1, 1100, 0),
                                                    makeRecord(1, 1200, 200)};
    {
        RecordStream::Writer writer(file.path);
        ASSERT_TRUE(writer.ok());
        writer.append(records[0]);
        writer.append(records[1]);
        // Appending keeps the bytes in memory until flush, which returns the buffer to zero.
        EXPECT_GT(writer.buffered(), 0u);
        ASSERT_TRUE(writer.flush());
        EXPECT_EQ(0u, writer.buffered());
    }
    {
        // A second writer appends; the destructor writes out what is buffered.
        RecordStream::Writer writer(file.path);
        writer.append(records[2]);
    }
    // The whole file goes into a string so it is parsed by the same readAll used for in-memory
    // bytes.
    std::ifstream in(file.path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    ReadAll all = readAll(bytes.str());
    EXPECT_EQ(Reader::Status::End, all.end) << all.problem;
    ASSERT_EQ(records.size(), all.records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].SerializeAsString(), all.records[i].SerializeAsString()) << "record " << i;
}

// A directory cannot be opened as the record file. After that, append keeps nothing buffered.
TEST(RecordStream, WriterOfAFolderIsNotOk) {
    RecordStream::Writer writer(::testing::TempDir());
    EXPECT_FALSE(writer.ok());
    writer.append(makeRecord(0, 1, 1));
    EXPECT_EQ(0u, writer.buffered());
}

// Every prefix length from 0 to the full size is tried, including the whole stream.
TEST(RecordStream, ACutAnywhereYieldsEveryWholeRecordBeforeItAndReportsTheCut) {
    const std::vector<Veltra::ReplayRecord> records{makeRecord(0, 10, 2), makeRecord(0, 20, 300),
                                                    makeRecord(0, 30, 1)};
    const std::string whole = encode(records);
    // Where each record ends: a cut exactly there (or at 0) leaves a clean end.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < records.size(); ++i)
        ends.push_back(encode(std::vector<Veltra::ReplayRecord>(records.begin(), records.begin() + i + 1)).size());
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        ReadAll all = readAll(whole.substr(0, cut));
        // Number of records that fit wholly in the first cut bytes.
        const auto wholeRecords = static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(),
                                                                         [cut](std::size_t e) { return e <= cut; }));
        ASSERT_EQ(wholeRecords, all.records.size()) << "cut at " << cut;
        // Offset where the first incomplete record begins, or 0 when none is whole.
        const std::size_t start = wholeRecords == 0 ? 0 : ends[wholeRecords - 1];
        // A cut exactly at a record boundary leaves no partial bytes and reads as a clean End.
        // Example: a cut one byte past ends[0] gives wholeRecords 1 and start ends[0], so the
        // message is "record 2 at byte <ends[0]>: cut off".
        if (cut == start) {
            EXPECT_EQ(Reader::Status::End, all.end) << "cut at " << cut;
        } else {
            EXPECT_EQ(Reader::Status::Broken, all.end) << "cut at " << cut;
            const std::string where = "rec.bin: record " + std::to_string(wholeRecords + 1) + " at byte " +
                                      std::to_string(start) + ": cut off";
            // Position 0 means the message starts with the expected text. Anything may follow it.
            EXPECT_EQ(0u, all.problem.find(where)) << all.problem << " / expected " << where;
        }
    }
}

// Each damaged tail sits between two good records. Only the first comes back, so reading never
// resumes after damage.
TEST(RecordStream, DamagedRecordsEndTheReadingWithADiagnostic) {
    const std::string good = encode({makeRecord(2, 5, 1)});
    // Six bytes that all carry the continuation bit: longer than the five bytes a 32-bit varint
    // can take.
    std::string badVarint(6, '\xff');
    std::string hugeLength;
    // A length one past MaxRecordBytes.
    RecordStream::appendVarint(RecordStream::MaxRecordBytes + 1, hugeLength);
    std::string maxLength;
    // The message must show this length as a number.
    RecordStream::appendVarint(std::numeric_limits<uint32_t>::max(), maxLength);
    std::string notARecord;
    // A length of 4 followed by four body bytes that the reader rejects.
    RecordStream::appendVarint(4, notARecord);
    notARecord += "\x08\x01\x7f\x7f";
    std::string emptyRecord(1, '\0');  // required fields missing
    // These records encode normally but carry a NaN position or infinite health. The reader checks
    // values after parsing.
    Veltra::ReplayRecord nan = makeRecord(2, 6, 1);
    nan.mutable_objects(0)->mutable_position()->set_x(std::numeric_limits<float>::quiet_NaN());
    Veltra::ReplayRecord infiniteHealth = makeRecord(2, 6, 1);
    infiniteHealth.mutable_objects(0)->set_health(std::numeric_limits<float>::infinity());

    struct Case {
        char const* name;
        std::string tail;
        char const* problem;
    };
    // With "abc" appended, the huge length still fails on the limit, before any body is read.
    const std::vector<Case> cases{
        {"length over five bytes", badVarint, "its length is not a 32-bit varint"},
        {"length over the limit", hugeLength, "is over the limit"},
        {"largest 32-bit length", maxLength, "length 4294967295 is over the limit"},
        {"huge length, no body", hugeLength + "abc", "is over the limit"},
        {"body that does not parse", notARecord, "not a record"},
        {"empty body", emptyRecord, "not a record (0 bytes)"},
        {"not finite position", encode({nan}), "not finite"},
        {"not finite health", encode({infiniteHealth}), "not finite"},
    };
    for (Case const& c : cases) {
        ReadAll all = readAll(good + c.tail + good);
        EXPECT_EQ(Reader::Status::Broken, all.end) << c.name;
        EXPECT_EQ(1u, all.records.size()) << c.name;
        // The second record begins right after the first good one.
        const std::string where = "rec.bin: record 2 at byte " + std::to_string(good.size()) + ": ";
        EXPECT_EQ(0u, all.problem.find(where)) << c.name << ": " << all.problem;
        EXPECT_NE(std::string::npos, all.problem.find(c.problem)) << c.name << ": " << all.problem;
    }
}

// An empty stream is a clean End with no problem text, not Broken.
TEST(RecordStream, EmptyStreamEndsAtOnce) {
    ReadAll all = readAll("");
    EXPECT_EQ(Reader::Status::End, all.end);
    EXPECT_TRUE(all.records.empty());
    EXPECT_TRUE(all.problem.empty());
}

}  // namespace
