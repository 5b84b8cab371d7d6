// Buffered streams over the store's files, the views of whole records in
// their buffers, and copies from one file into another: the same on every
// system, over the few calls of store/file_system.h.
#include "store/file_system.h"
#include "store/files.h"

#include <cstring>

namespace {

// A failure of the stream, kept as its reason.
bool failWith(FileStream& stream, const FileError& error) {
    // Answers false in every case, so that a caller can record the reason and return its own
    // failure in one statement.
    stream.error = error;
    return false;
}

} // namespace

// Writes the buffer's first end bytes to the file; a writing stream leaves start at 0 and uses end
// alone as its fill mark. One writeSome may take only part of them, hence the loop. The buffer
// counts as empty only once all of it is written.
bool writeOutPending(FileStream& stream) {
    std::size_t done = 0;
    while (done < stream.end) {
        std::size_t written = 0;
        FileError error = writeSome(stream, stream.buffer + done, stream.end - done, written);
        if (failed(error)) {
            return failWith(stream, error);
        }
        done += written;
    }
    stream.end = 0;
    return true;
}

namespace {

// Reads more of the file after what the buffer holds; false at the end of
// the file or on an error (failedToRead tells which).
bool readMore(FileStream& stream, bool& failedToRead) {
    // Needs free room after end: with none it would ask for 0 bytes, and the 0 it got would look
    // like the end of the file.
    std::size_t got = 0;
    FileError error =
        readSome(stream, stream.buffer + stream.end, stream.capacity - stream.end, got);
    failedToRead = failed(error);
    if (failedToRead) {
        return failWith(stream, error);
    }
    stream.end += got;
    return got > 0;
}

// Refills the emptied read buffer, as readMore.
bool refill(FileStream& stream, bool& failedToRead) {
    // Call it only when start has reached end: any unread bytes would be dropped here.
    stream.start = 0;
    stream.end = 0;
    return readMore(stream, failedToRead);
}

ReadStatus endOrFailure(bool failedToRead) {
    return failedToRead ? ReadStatus::failed : ReadStatus::end;
}

} // namespace

// Leaves buffer and capacity as they are, so attachBuffer has to come first; the same buffer can
// then serve one file after another.
void startStream(FileStream& stream, const FileHandle& file, const char* name) {
    stream.file = file;
    makeFileName(stream.name, name, "");
    stream.error = FileError{};
    stream.start = 0;
    stream.end = 0;
}

void attachBuffer(FileStream& stream, unsigned char* buffer, std::size_t capacity) {
    stream.file = FileHandle{};
    stream.buffer = buffer;
    stream.capacity = capacity;
    stream.start = 0;
    stream.end = 0;
}

// Answers whole only when all size bytes were copied; a size of 0 is whole without touching the
// file. If the file ends part way, the answer is end, though the bytes before it are already in
// data and used up in the stream.
ReadStatus readBytes(FileStream& stream, void* data, std::size_t size) {
    auto* out = static_cast<unsigned char*>(data);
    // Most blocks (a catalog's records) lie whole in the buffer: one copy.
    if (size != 0 && stream.end - stream.start >= size) {
        std::memcpy(out, stream.buffer + stream.start, size);
        stream.start += size;
        return ReadStatus::whole;
    }
    std::size_t done = 0;
    while (done < size) {
        if (stream.start == stream.end) {
            bool failedToRead = false;
            if (!refill(stream, failedToRead)) {
                return endOrFailure(failedToRead);
            }
        }
        std::size_t piece = stream.end - stream.start;
        if (piece > size - done) {
            piece = size - done;
        }
        std::memcpy(out + done, stream.buffer + stream.start, piece);
        stream.start += piece;
        done += piece;
    }
    return ReadStatus::whole;
}

// Hands out the whole units in the buffer without copying them. The view points into the buffer,
// so it holds only until the next call that refills or shifts it.
ReadStatus viewUnits(FileStream& stream, std::size_t size, const unsigned char*& first,
                     std::size_t& count) {
    // A unit larger than the buffer could never lie whole in it, and a size of 0 would divide by
    // zero below.
    if (size == 0 || size > stream.capacity) {
        failWith(stream, ioError(stream.name));
        return ReadStatus::failed;
    }
    if (stream.end - stream.start < size) {
        // Moves the started unit to the front so that its remainder can follow it. With units of
        // 12 in a buffer of 64, a full buffer gives 5 units and leaves 4 bytes; these move to 0..3
        // and up to 60 more are read after them.
        std::size_t rest = stream.end - stream.start;
        std::memmove(stream.buffer, stream.buffer + stream.start, rest);
        stream.start = 0;
        stream.end = rest;
        while (stream.end < size) {
            bool failedToRead = false;
            if (!readMore(stream, failedToRead)) {
                // A file that ends inside a unit answers end too; the odd bytes then stay between
                // start and end.
                return endOrFailure(failedToRead);
            }
        }
    }
    first = stream.buffer + stream.start;
    count = (stream.end - stream.start) / size;
    stream.start += count * size;
    return ReadStatus::whole;
}

// Reads past the buffer and leaves the stream's position alone. The end of the file is no error
// here: the caller sees it as got below size. A failure is only returned, not kept in
// stream.error.
FileError readAt(FileStream& stream, void* data, std::size_t size, std::uint64_t offset,
                 std::size_t& got) {
    auto* out = static_cast<unsigned char*>(data);
    got = 0;
    while (got < size) {
        std::size_t piece = 0;
        FileError error = readSomeAt(stream, out + got, size - got, offset + got, piece);
        if (failed(error)) {
            return error;
        }
        if (piece == 0) {
            break;
        }
        got += piece;
    }
    return {};
}

ReadStatus readByte(FileStream& stream, unsigned char& byte) {
    if (stream.start == stream.end) {
        bool failedToRead = false;
        if (!refill(stream, failedToRead)) {
            return endOrFailure(failedToRead);
        }
    }
    byte = stream.buffer[stream.start++];
    return ReadStatus::whole;
}

// True means that the bytes were taken, not that they are in the file: the last of them wait in
// the buffer. With capacity 10 and 7 bytes pending, a block of 8 puts 3 in, writes out 10 and
// leaves 5 pending.
bool writeBytes(FileStream& stream, const void* data, std::size_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    // Most blocks fit whole into the buffer: one copy.
    if (size != 0 && stream.capacity - stream.end >= size) {
        std::memcpy(stream.buffer + stream.end, in, size);
        stream.end += size;
        return true;
    }
    while (size > 0) {
        if (stream.end == stream.capacity && !writeOutPending(stream)) {
            return false;
        }
        std::size_t piece = stream.capacity - stream.end;
        if (piece > size) {
            piece = size;
        }
        std::memcpy(stream.buffer + stream.end, in, piece);
        stream.end += piece;
        in += piece;
        size -= piece;
    }
    return true;
}

// The buffer goes out first, since flushToDisk covers only what has already been written to the
// file.
bool flushWriting(FileStream& stream) {
    if (!writeOutPending(stream)) {
        return false;
    }
    FileError error = flushToDisk(stream);
    return !failed(error) || failWith(stream, error);
}

// Closes the file even when the flush failed, and then keeps the flush's error as the reason
// rather than one from closing.
bool finishWriting(FileStream& stream) {
    bool written = flushWriting(stream);
    FileError closed = closeHandle(stream.file);
    if (written && failed(closed)) {
        makeFileName(closed.file, stream.name, "");
        return failWith(stream, closed);
    }
    return written;
}

// Drops whatever the buffer still holds without writing it; a writing stream that is to keep its
// bytes ends with finishWriting.
bool closeStream(FileStream& stream) {
    FileError error = closeHandle(stream.file);
    makeFileName(error.file, stream.name, "");
    stream.start = 0;
    stream.end = 0;
    return !failed(error) || failWith(stream, error);
}

// The answer is ignored, as a failed close takes nothing from bytes already read.
void closeAfterReading(FileStream& stream) {
    closeStream(stream);
}

// Reads straight into the free part of to's buffer, behind what is pending there, so the order of
// the output holds and from's own buffer and position stay untouched. On done, the last bytes may
// still be pending in to. A failed write leaves its reason in to, a failed read in from.
TransferStatus copyThroughBuffer(FileStream& from, std::uint64_t offset, FileStream& to,
                                 std::uint64_t size) {
    while (size > 0) {
        if (to.end == to.capacity && !writeOutPending(to)) {
            return TransferStatus::writeFailed;
        }
        std::size_t room = to.capacity - to.end;
        // Compared in 64 bits before the cast, so a size beyond std::size_t is not cut short.
        std::size_t piece = size < room ? static_cast<std::size_t>(size) : room;
        std::size_t got = 0;
        FileError error = readSomeAt(from, to.buffer + to.end, piece, offset, got);
        if (!failed(error) && got == 0) {
            // The file ends before bytes that were read from it: it was cut
            // meanwhile.
            error = ioError(from.name);
        }
        if (failed(error)) {
            failWith(from, error);
            return TransferStatus::readFailed;
        }
        to.end += got;
        offset += got;
        size -= got;
    }
    return TransferStatus::done;
}
