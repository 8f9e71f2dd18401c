/*
 * Reads a transmitter file without ever writing to it. open maps the file, and attach records one
 * held slot's claim identifier and the entry index to start from. poll then walks the entry ring
 * from that index up to the published count, rebuilds events that span several entries, and counts
 * whatever it cannot rebuild as lost. Each finished event gets its block's clock from clockOf,
 * which caches one block and accepts only blocks stamped with the attached claim's identifier
 * words. Once the slot's claim no longer matches, poll keeps only the events provably the attached
 * claim's and marks the listener ended; waitFor repeats poll until something arrives or time runs
 * out.
 */
#include "TransmitterListener.h"

#include "MappedTableFile.h"

#include <protocol/transmit/TransmitterRecords.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace keyferry
{

// Converts the offset into nanoseconds at the block's rate and adds the block's start; for
// example, offset 480 at 48000 Hz lands 10,000,000 ns after blockStartNanos. With no clock, or a
// rate that is zero, negative, NaN or infinite, it returns false and leaves nanos untouched.
bool HeardEvent::monotonicNanos (std::uint64_t& nanos) const noexcept
{
    if (! hasClock || ! (clock.sampleRate > 0.0) || ! std::isfinite (clock.sampleRate))
        return false;

    const auto after = static_cast<double> (offsetInBlock()) * 1e9 / clock.sampleRate;
    nanos = clock.blockStartNanos + static_cast<std::uint64_t> (std::llround (after));
    return true;
}

// Needs a play head with both position and tempo, and adds offset seconds times beats per second:
// ppq 4.0, offset 24000 at 48000 Hz and tempo 120 give 4.0 + 0.5 × 2 = 5.0. It returns false where
// the sum is not finite.
bool HeardEvent::quarterNotes (double& ppq) const noexcept
{
    if (! hasClock || ! clock.has (clockHasPlayHead) || ! clock.has (clockPpqKnown) || ! clock.has (clockTempoKnown)
        || ! (clock.sampleRate > 0.0))
        return false;

    ppq = clock.ppqPosition + static_cast<double> (offsetInBlock()) / clock.sampleRate * clock.tempo / 60.0;
    return std::isfinite (ppq);
}

std::string TransmitterListener::defaultPath()
{
    return TransmitterFile::pathNextTo (MappedTableFile::defaultPath());
}

namespace
{
// A transmitter clamps each event into its block, a block of no samples to its first.
bool withinItsBlock (const HeardEvent& event) noexcept
{
    // A zero blockLength counts as 1, so an event in an empty block passes only when its position
    // equals the block's sampleCount.
    const auto length = std::max<std::uint64_t> (event.clock.blockLength, 1);
    return event.position >= event.clock.sampleCount && event.position - event.clock.sampleCount < length;
}
} // namespace

ListenResult TransmitterListener::open (const std::string& path)
{
    // Closing first drops any attachment, so a failed open leaves the listener closed and
    // detached.
    close();

    if (file.open (path, false))
        return ListenResult::ok;

    // When mapping fails, probing the path for reading tells an existing but unusable file apart
    // from no file at all.
    if (auto* existing = std::fopen (path.c_str(), "rb"))
    {
        std::fclose (existing);
        return ListenResult::fileUnavailable;
    }
    return ListenResult::noTransmitters;
}

void TransmitterListener::close() noexcept
{
    attached = -1;
    file.close();
}

const TransmitterSlot* TransmitterListener::slot() const noexcept
{
    // Every read of the ring goes through this; it yields null whenever the file is closed or
    // nothing is attached.
    return file.isOpen() && attached >= 0 ? &file.shared()->slots[attached] : nullptr;
}

std::array<TransmitterStatus, NumTransmitterSlots> TransmitterListener::transmitters() const
{
    std::array<TransmitterStatus, NumTransmitterSlots> all;

    // Each status gets its index even with nothing mapped. id, name and droppedEvents are filled
    // only for a claim that reads back as held, while eventsWritten is read for every slot of an
    // open file.
    for (int index = 0; index < NumTransmitterSlots; ++index)
    {
        auto& status = all[(std::size_t) index];
        status.index = index;

        if (! file.isOpen())
            continue;

        const auto& shared = file.shared()->slots[index];
        TransmitterClaimCopy claim;
        if (readClaim (shared.claim, claim) && claim.held)
        {
            status.held = true;
            status.id = claim.id;
            status.name = claim.name;
            status.droppedEvents = shared.counters.droppedEvents.load (std::memory_order_acquire);
        }
        status.eventsWritten = shared.counters.eventsWritten.load (std::memory_order_acquire);
    }
    return all;
}

ListenResult TransmitterListener::attach (int index, StartAt from)
{
    // Detaching first means any failure below leaves the listener unattached rather than still on
    // its previous slot.
    attached = -1;

    if (! file.isOpen())
        return ListenResult::noTransmitters;
    if (index < 0 || index >= NumTransmitterSlots)
        return ListenResult::slotOutOfRange;

    const auto& shared = file.shared()->slots[index];
    TransmitterClaimCopy claim;
    if (! readClaim (shared.claim, claim) || ! claim.held)
        return ListenResult::slotNotHeld;

    claimId = claim.id;
    claimIdWordsOf (claim, claimWords);
    // claimStart begins at the claim's first entry, which poll may find partly overwritten and
    // count as lost; now begins at the current published count.
    next = from == StartAt::claimStart ? claim.firstEvent : shared.counters.eventsWritten.load (std::memory_order_acquire);
    ended = false;
    // A block cached under the previous claim's words must not be reused for this one.
    cachedValid = false;
    attached = index;
    return ListenResult::ok;
}

bool TransmitterListener::clockOf (std::uint64_t block, HeardEvent& event)
{
    if (! cachedValid || cachedBlock != block)
    {
        // The block is re-read only when it differs from the cached one, and a failed read is
        // cached too. A block stamped by any other claim leaves hasClock false.
        cachedValid = readBlock (*slot(), block, cachedClock, cachedBarStart)
                      && std::equal (std::begin (claimWords), std::end (claimWords), std::begin (cachedClock.claimId));
        cachedBlock = block;
    }

    event.hasClock = cachedValid;
    if (cachedValid)
    {
        event.clock = cachedClock;
        event.barStart = cachedBarStart;
    }
    return cachedValid;
}

void TransmitterListener::keepAttachedClaimsEvents (Heard& heard) const
{
    const auto& shared = *slot();
    const auto notOurs = [&] (const HeardEvent& event)
    {
        if (event.hasClock) // its block read with the attached claim's id
            return false;

        // A block the ring no longer holds may have been ours or not: lost either way.
        BlockClock clock;
        double barStart = 0.0;
        // Only events without a clock reach here. They are removed, and are counted as lost when
        // their block can't be read or carries the attached claim's words, at one entry per
        // EventInlineBytes rounded up: 20 bytes in entries of 8 inline bytes count as 3. Removing
        // an event whose block belongs to another claim adds nothing to lost.
        if (! readBlock (shared, event.block, clock, barStart)
            || std::equal (std::begin (claimWords), std::end (claimWords), std::begin (clock.claimId)))
            heard.lost += (event.bytes.size() + EventInlineBytes - 1) / EventInlineBytes;
        return true;
    };
    heard.events.erase (std::remove_if (heard.events.begin(), heard.events.end(), notOurs), heard.events.end());
}

ListenResult TransmitterListener::poll (Heard& heard)
{
    heard.events.clear();
    heard.lost = 0;

    const auto* shared = slot();
    if (shared == nullptr)
        return ListenResult::notAttached;
    if (ended)
        return ListenResult::transmitterChanged;

    const auto written = shared->counters.eventsWritten.load (std::memory_order_acquire);

    // The count never goes back while the file lives: it was laid out anew, or damaged.
    if (written < next)
    {
        // Once set, every later poll returns transmitterChanged without reading again.
        ended = true;
        return ListenResult::transmitterChanged;
    }

    if (written - next > EventCapacity)
    {
        // The ring holds only the last EventCapacity entries, so older ones are skipped as lost:
        // with capacity 1024, next 100 and written 2000, 876 are lost and reading resumes at 976.
        heard.lost += written - EventCapacity - next;
        next = written - EventCapacity;
    }

    // Entries of one event come one after another; an event any of whose entries are lost, or
    // that does not hold together, is dropped whole.
    HeardEvent* assembling = nullptr;
    std::uint64_t assembledEntries = 0;
    std::uint32_t assemblingSize = 0;
    const auto dropAssembly = [&]
    {
        // The event being built is always the vector's last element, so pop_back removes it; every
        // entry it had taken goes into lost.
        if (assembling != nullptr)
        {
            heard.lost += assembledEntries;
            heard.events.pop_back();
            assembling = nullptr;
            assembledEntries = 0;
        }
    };

    EventEntry entry;
    for (auto index = next; index < written; ++index)
    {
        if (! readEntry (*shared, index, entry))
        {
            // An entry that readEntry rejects counts as one lost and breaks the event in progress.
            dropAssembly();
            ++heard.lost;
            continue;
        }

        if ((entry.flags & eventFirst) != 0)
        {
            // A first entry always starts a new event, dropping any unfinished one before it.
            dropAssembly();
            heard.events.emplace_back();
            assembling = &heard.events.back();
            assembling->index = index;
            assembling->position = entry.position;
            assembling->block = entry.block;
            assemblingSize = entry.eventSize;
        }
        else if (assembling == nullptr || entry.position != assembling->position || entry.block != assembling->block
                 || entry.eventSize != assemblingSize)
        {
            // A continuing entry must match the event's position, block and size; otherwise the
            // partial event and this entry are both lost.
            dropAssembly();
            ++heard.lost;
            continue;
        }

        ++assembledEntries;
        auto& bytes = assembling->bytes;
        const auto fits = bytes.size() + entry.size <= entry.eventSize
                          && ((entry.flags & eventLast) != 0 || entry.size == EventInlineBytes);
        if (! fits)
        {
            // The entry was already counted in assembledEntries, so it is lost with the rest. Only
            // a last entry may be shorter than EventInlineBytes, and the bytes may never pass
            // eventSize.
            dropAssembly();
            continue;
        }
        bytes.insert (bytes.end(), entry.data, entry.data + entry.size);

        if ((entry.flags & eventLast) != 0)
        {
            if (bytes.size() != entry.eventSize)
            {
                // The last entry must complete exactly eventSize bytes.
                dropAssembly();
                continue;
            }
            // A position outside the block it names is damage; its time would be garbage.
            if (clockOf (assembling->block, *assembling) && ! withinItsBlock (*assembling))
            {
                dropAssembly();
                continue;
            }
            // The event is kept with or without a clock; one whose block is no longer readable
            // goes unchecked for its position.
            assembling = nullptr;
            assembledEntries = 0;
        }
    }
    dropAssembly(); // an event without its last entry: only a damaged file ends a block so
    next = written;

    // A claimer writes its claim before its first entry: having read an entry of a new claim,
    // this sees that the claim changed. Any number of claims may have come and gone since, so
    // only an event's block, stamped with the claim that wrote it, says whose the event is.
    TransmitterClaimCopy claim;
    // If the claim can't be read, ended stays clear and the next poll checks again. If the claim
    // changed and something is still left to deliver, this poll returns ok and the next one
    // returns transmitterChanged.
    if (readClaim (shared->claim, claim) && ! (claim.held && claimId == claim.id))
    {
        ended = true;
        keepAttachedClaimsEvents (heard);
        if (heard.events.empty() && heard.lost == 0)
            return ListenResult::transmitterChanged;
    }

    return ListenResult::ok;
}

ListenResult TransmitterListener::waitFor (std::chrono::nanoseconds timeout, Heard& heard, std::chrono::nanoseconds interval)
{
    // A timeout past the clock's range waits without end rather than overflowing into the past.
    const auto start = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - start;
    // A timeout of at least the remaining range sets the deadline to the clock's maximum.
    const auto deadline = timeout >= room ? std::chrono::steady_clock::time_point::max() : start + timeout;

    for (;;)
    {
        const auto result = poll (heard);
        // A poll that heard only losses counts as something heard and returns at once.
        if (result != ListenResult::ok || ! heard.events.empty() || heard.lost > 0)
            return result;

        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return ListenResult::ok;

        // The sleep never runs past the deadline; the poll after it is the last one.
        std::this_thread::sleep_for (std::min<std::chrono::nanoseconds> (interval, deadline - now));
    }
}

bool TransmitterListener::latestClock (BlockClock& clock, double& barStart, std::uint64_t* block) const
{
    const auto* shared = slot();
    if (shared == nullptr)
        return false;

    const auto blocks = shared->counters.blocksWritten.load (std::memory_order_acquire);
    if (block != nullptr)
        *block = blocks > 0 ? blocks - 1 : 0;
    // A block stamped by another claim gives false, as does one the ring can no longer read.
    return blocks > 0 && readBlock (*shared, blocks - 1, clock, barStart)
           && std::equal (std::begin (claimWords), std::end (claimWords), std::begin (clock.claimId));
}

} // namespace keyferry
