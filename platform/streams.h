#pragma once
// Streams: the abstract stream, a memory stream over one block, and file streams.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/memory_budget.h"
#include "platform/object.h"

namespace plat {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
public:
    std::string ClassName() const override { return "TStream"; }

    // Move up to Count bytes; give the number moved (0 at the end, or when nothing is taken).
    virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
    virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;
    // Give the new position.
    virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;

    // Exact forms: EReadError / EWriteError when fewer bytes move. A count of 0 moves nothing.
    void ReadBuffer(void* Buffer, std::int64_t Count);
    void WriteBuffer(const void* Buffer, std::int64_t Count);

    std::int64_t GetPosition();
    void SetPosition(std::int64_t Pos);
    virtual std::int64_t GetSize();
    virtual void SetSize(std::int64_t NewSize);

    // Copies Count bytes from Source at its position (Count 0: from Source's start to its end).
    std::int64_t CopyFrom(TStream* Source, std::int64_t Count);
};

// A stream over one memory block, which it owns.
class TMemoryStream : public TStream {
public:
    TMemoryStream();
    ~TMemoryStream() override;
    std::string ClassName() const override { return "TMemoryStream"; }

    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t GetSize() override { return size_; }
    // Allocates the block; EStreamError "ﾒﾓﾘｽﾄﾘｰﾑの拡大中にﾒﾓﾘが足りなくなりました" when it cannot,
    // EOutOfMemory (before allocating) when the block does not fit in the memory budget.
    void SetSize(std::int64_t NewSize) override;

    void* Memory() { return memory_; }
    const void* Memory() const { return memory_; }
    // The bytes for reading: waits for those a read-ahead of this thread is still bringing in
    // (EReadError when the file shrank meanwhile).
    const void* Contents() const;
    // The next bytes, at most Most of them, where they lie (no copy; valid while the stream is
    // neither written nor resized); the position moves past them and Count tells how many (0 at
    // the end). Waits and fails as Contents does.
    const std::uint8_t* ReadInPlace(std::int64_t Most, std::int64_t& Count);
    void Clear();
    // The whole of Stream from its start. A stream of unknown size (a pipe) is read in pieces
    // until its end, the block growing within the memory budget (EOutOfMemory past it).
    void LoadFromStream(TStream* Stream);
    void SaveToStream(TStream* Stream);
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName);

private:
    void SetCapacity(std::int64_t NewCapacity);
    // Grows the block to Wanted bytes, or to Needed when Wanted would not fit in the budget.
    void Grow(std::int64_t Needed, std::int64_t Wanted);

    TMemoryCharge charge_;  // the block's share of the memory budget
    std::uint8_t* memory_ = nullptr;
    std::int64_t size_ = 0;
    std::int64_t capacity_ = 0;
    std::int64_t position_ = 0;
};

// Open modes of file streams.
enum TFileMode : unsigned {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmCreate = 0xFF00,  // create, replacing an existing file of that name
};

// A stream over an open file descriptor, which it closes. Over a pipe or terminal (standard
// input or output) it reads and writes as a stream: Read and Write wait for data or room (also
// on a descriptor left non-blocking) and move less only at the end or on an error; Seek fails
// there (-1), so GetSize gives -1 and the content is read until Read gives 0.
class THandleStream : public TStream {
public:
    explicit THandleStream(int Handle) : handle_(Handle) {}
    ~THandleStream() override;
    std::string ClassName() const override { return "THandleStream"; }

    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(std::int64_t NewSize) override;
    int Handle() const { return handle_; }

protected:
    int handle_ = -1;
};

// A stream over a regular file (or a link to one). A folder, FIFO, device or socket is refused
// without blocking and, where it exists under the name already, without being opened.
class TFileStream : public THandleStream {
public:
    // fmOpenRead, fmOpenWrite, fmOpenReadWrite: EFOpenError "ﾌｧｲﾙ %s は開けません" with the full
    // name when it cannot be opened. fmCreate: EFCreateError "ﾌｧｲﾙ %s を作成できません" with the
    // full name.
    TFileStream(const std::string& FileName, unsigned Mode);
    std::string ClassName() const override { return "TFileStream"; }
    const std::string& FileName() const { return fileName_; }

private:
    std::string fileName_;
};

// The full (absolute) form of a file name, as messages show it.
std::string ExpandFileName(const std::string& FileName);

}  // namespace plat
