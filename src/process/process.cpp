#include "process/process.h"

#include "process/process_system.h"

#include <cerrno>

namespace {

// The run's stop request, for the writes to the standard streams; set
// before the signal handlers are.
StopRequest* stopRequest = nullptr;

// After a stop request, how long a write to a standard stream may wait for
// it: a slow reader still gets the run's reasons.
constexpr long long graceMicroseconds = 500000;

bool streamStopRequested() {
    return stopRequest != nullptr && stopRequest->requested != 0;
}

// Writes all of data to standard output or error, which block. Before a
// stop request a write that a signal interrupts is tried again; the stop's
// own signal, too, hands the rest to a write that lasts the grace at most.
// A stream that did not take a write after the request is sent nothing
// more.
StreamResult writeStream(StandardStream stream, const char* data, std::size_t length) {
    while (length > 0) {
        if (streamStopRequested()) {
            bool& givenUp = stream == StandardStream::output ? stopRequest->outputGivenUp
                                                             : stopRequest->errorGivenUp;
            if (givenUp) {
                return {false, EAGAIN};
            }
            givenUp = !systemWriteStreamWithin(stream, data, length, graceMicroseconds);
            if (givenUp) {
                return {false, errno};
            }
            return {};
        }
        std::size_t taken = 0;
        StreamWrite written = systemWriteStream(stream, data, length, taken);
        if (written == StreamWrite::interrupted) {
            continue;
        }
        if (written != StreamWrite::taken) {
            return {false, errno};
        }
        data += taken;
        length -= taken;
    }
    return {};
}

} // namespace

StreamResult writePlainOutput(const char* text, std::size_t length) {
    return writeStream(StandardStream::output, text, length);
}

StreamResult writePlainError(const char* text, std::size_t length) {
    return writeStream(StandardStream::error, text, length);
}

bool takeProcessStart(int argc, char** argv, ProcessArguments& arguments) {
    if (systemProcessStart(argc, argv, arguments)) {
        return true;
    }
    arguments.count = argc;
    arguments.values = argv;
    return false;
}

bool catchStopSignals(StopRequest* stop) {
    stopRequest = stop;
    return systemCatchStops(&stop->requested);
}
