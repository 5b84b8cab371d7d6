// The program's storage for a purge in-process, on a headless console, for
// the tests of the purge: the catalogs listed, the streams' buffers small
// enough that records and copies straddle them, the run's clock fixed and a
// stop flag of the test's own.
#pragma once

#include "ageing/purge.h"
#include "run/program.h"
#include "run/purge_run.h"

#include "test_clock.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct Purger {
    std::unique_ptr<Program> program = std::make_unique<Program>();
    volatile std::sig_atomic_t stop = 0;

    // The catalogs listed by name and title; the copy's buffer of the size.
    explicit Purger(const std::vector<std::pair<const char*, const char*>>& catalogs =
                        {{"autos", "Cars and Trucks"}},
                    std::size_t outputBuffer = 4096) {
        attachBuffer(program->input, program->inputBuffer, 4096);
        attachBuffer(program->output, program->outputBuffer, outputBuffer);
        program->expiry.clock = inNineteenNinetyFour;
        program->stop = &stop;
        consoleStartHeadless(program->console);
        for (const auto& [name, title] : catalogs) {
            int slot = ++program->catalogs.count;
            std::strcpy(program->catalogs.name[slot], name);
            std::strcpy(program->catalogs.title[slot], title);
        }
    }

    // The run's purge step: every catalog and its report line.
    bool run(const PurgeRequest& request, bool& removedAny) {
        PurgeEnd end = purgeCatalogs(*program, request, PurgeSettings{});
        removedAny = end.removedAny;
        return end.complete;
    }

    // The purge of the first catalog alone, the counters lowered as the run
    // lowers them.
    CatalogOutcome purgeOne(const PurgeRequest& request) {
        PurgeWork work{program->input, program->output,        program->expiry,  &stop,
                       false,          &program->kernelCopies, &program->backups};
        CatalogOutcome outcome = purgeCatalog(request, program->catalogs, 1, work);
        if (outcome.replaced) {
            lowerCounters(program->header, outcome.removed);
        }
        return outcome;
    }

    std::string screen() const {
        static char text[25 * 241];
        std::size_t length = screenText(program->console, text, sizeof text);
        return {text, length};
    }
};
