// The C interface over the sender library: handles that own C++ objects, results for every
// failure, and no exception across the boundary (allocation failures become
// KEYFERRY_OUT_OF_MEMORY).

#include "keyferry.h"

#include <protocol/clock/BlockClockFile.h>
#include <sender/MappedTableFile.h>
#include <sender/Scheduler.h>
#include <sender/SenderTable.h>
#include <sender/TransmitterListener.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

// Handle for an opened sender table. It owns the SenderTable and keeps the path it was opened
// from, so the clocks file can be found next to it. Any link made from it keeps a pointer to it,
// so the table must outlive every such link.
struct keyferry_table
{
    keyferry::SenderTable table;
    // The table file's path; both the shared clocks file here and each scheduler's own clocks file
    // are opened next to it through pathNextTo.
    std::string path;

    // Any thread: clocks.dat, mapped, or null while there is none. Opened with the table, or
    // where no receiver had made it yet by the first later call that finds it. The links of
    // the table call this on their own threads at once: once the file is open they only load
    // the pointer; until then they take turns at opening it.
    keyferry::SharedClockTable* sharedClocks()
    {
        // The acquire load pairs with the release store below, so a thread that sees a non-null
        // pointer also sees the finished mapping behind it.
        if (auto* shared = clockTable.load (std::memory_order_acquire))
            return shared;

        const std::lock_guard<std::mutex> opening (clocksOpening);
        // A second thread that waited on the lock finds the file already open and only republishes
        // the same mapping.
        if (! clocks.isOpen())
            clocks.open (keyferry::BlockClockFile::pathNextTo (path), false);
        // Storing a null here leaves the fast path closed, so the next caller takes the lock again
        // and, if the file is still not open, tries to open it again.
        clockTable.store (clocks.shared(), std::memory_order_release);
        return clocks.shared();
    }

private:
    std::mutex clocksOpening;
    keyferry::BlockClockFile clocks;                          // changed only under clocksOpening
    std::atomic<keyferry::SharedClockTable*> clockTable { nullptr }; // set once, to clocks' mapping
};

// Handle for a claimed receiver slot. 'table' is not owned: clock reads and scheduler creation
// reach the clocks file and path through it.
struct keyferry_link
{
    keyferry_table* table;
    keyferry::ReceiverLink link;
};

// What a poll heard waits here until the caller has taken all of it, a few events at a time if
// its array is small: nothing heard is handed out twice or left out.
struct keyferry_listener
{
    keyferry::TransmitterListener listener;
    // The last poll's events. Each event's data pointer points into this storage, so it holds only
    // until the listener polls anew or is attached again.
    keyferry::Heard heard;
    std::size_t handedOut = 0;   // events of 'heard' the caller has had
    std::uint64_t lostTotal = 0; // entries lost since attaching
    std::uint64_t lostUntold = 0; // of those, not yet reported through a call's 'lost'
    int transmitter = 0;         // 1 ... 9, or 0
    keyferry::ListenResult pendingEnd = keyferry::ListenResult::ok; // the poll's result, once all is out
};

// Handle for a scheduler. It has a clocks file of its own, apart from the table's shared one.
// 'clocks' is declared first, so it is destroyed after the scheduler that was built over it. The
// scheduler is built over the link's ReceiverLink, so that link must stay alive while the
// scheduler is used.
struct keyferry_scheduler
{
    keyferry::BlockClockFile clocks;
    std::unique_ptr<keyferry::Scheduler> scheduler;
};

namespace
{
// keyferry_describe hands the sender's results over by number.
static_assert (KEYFERRY_NO_RECEIVERS == static_cast<int> (keyferry::SendResult::noReceivers));
// A renumbering on either side stops the build here instead of giving a wrong description.
static_assert (KEYFERRY_NOT_ONE_MESSAGE == static_cast<int> (keyferry::SendResult::notOneMessage));
static_assert (KEYFERRY_TRANSPORT_STOPPED == static_cast<int> (keyferry::SendResult::transportStopped));

// Maps each sender result to its C result one to one.
keyferry_result toC (keyferry::SendResult result) noexcept
{
    switch (result)
    {
        case keyferry::SendResult::ok: return KEYFERRY_OK;
        case keyferry::SendResult::noReceivers: return KEYFERRY_NO_RECEIVERS;
        case keyferry::SendResult::tableWrongSize: return KEYFERRY_TABLE_WRONG_SIZE;
        case keyferry::SendResult::tableUnavailable: return KEYFERRY_TABLE_UNAVAILABLE;
        case keyferry::SendResult::slotOutOfRange: return KEYFERRY_SLOT_OUT_OF_RANGE;
        case keyferry::SendResult::slotNotHeld: return KEYFERRY_SLOT_NOT_HELD;
        case keyferry::SendResult::receiverChanged: return KEYFERRY_RECEIVER_CHANGED;
        case keyferry::SendResult::emptyMessage: return KEYFERRY_EMPTY_MESSAGE;
        case keyferry::SendResult::messageTooLarge: return KEYFERRY_MESSAGE_TOO_LARGE;
        case keyferry::SendResult::notOneMessage: return KEYFERRY_NOT_ONE_MESSAGE;
        case keyferry::SendResult::ringFull: return KEYFERRY_RING_FULL;
        case keyferry::SendResult::noTransport: return KEYFERRY_NO_TRANSPORT;
        case keyferry::SendResult::transportStopped: return KEYFERRY_TRANSPORT_STOPPED;
        case keyferry::SendResult::invalidNumber: return KEYFERRY_INVALID_NUMBER;
    }
    // Only a value outside the listed enumerators, such as an integer cast into the enum, gets
    // past the switch.
    return KEYFERRY_INVALID_ARGUMENT;
}

// Runs 'body', turning an allocation failure into a result.
template <typename Body>
keyferry_result guarded (Body&& body) noexcept
{
    // Catches every exception so none crosses the C boundary. std::bad_alloc becomes
    // KEYFERRY_OUT_OF_MEMORY and anything else becomes KEYFERRY_INVALID_ARGUMENT. 'body' must
    // itself return a keyferry_result.
    try
    {
        return body();
    }
    catch (const std::bad_alloc&)
    {
        return KEYFERRY_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KEYFERRY_INVALID_ARGUMENT;
    }
}

keyferry_result toC (keyferry::ListenResult result) noexcept
{
    switch (result)
    {
        case keyferry::ListenResult::ok: return KEYFERRY_OK;
        case keyferry::ListenResult::noTransmitters: return KEYFERRY_NO_TRANSMITTERS;
        case keyferry::ListenResult::fileUnavailable: return KEYFERRY_TRANSMITTERS_UNAVAILABLE;
        case keyferry::ListenResult::slotOutOfRange: return KEYFERRY_SLOT_OUT_OF_RANGE;
        case keyferry::ListenResult::slotNotHeld: return KEYFERRY_TRANSMITTER_NOT_HELD;
        case keyferry::ListenResult::notAttached: return KEYFERRY_NOT_LISTENING;
        case keyferry::ListenResult::transmitterChanged: return KEYFERRY_TRANSMITTER_CHANGED;
    }
    return KEYFERRY_INVALID_ARGUMENT;
}

// The block number and bar start come from outside the record, so they are passed in.
// Value-initialising 'c' leaves any field not set here at zero.
keyferry_transmitter_clock toC (const keyferry::BlockClock& clock, std::uint64_t block, double barStart) noexcept
{
    keyferry_transmitter_clock c {};
    c.flags = clock.flags;
    c.block_length = clock.blockLength;
    c.block_start_nanos = clock.blockStartNanos;
    c.sample_count = clock.sampleCount;
    c.block = block;
    c.sample_rate = clock.sampleRate;
    c.tempo = clock.tempo;
    c.ppq_position = clock.ppqPosition;
    c.bar_start = barStart;
    c.host_sample_position = clock.hostSamplePosition;
    c.time_signature = clock.timeSignature;
    return c;
}

// The claim identifier's words as the clock records carry them, for the link's claim.
void linkClaimWords (const keyferry::ReceiverLink& link, std::uint64_t (&claim)[keyferry::ClaimIdWords])
{
    // At most IdFieldSize - 1 bytes are copied, so the buffer stays zero-terminated; a longer
    // identifier is cut short before it is packed into words.
    char id[keyferry::IdFieldSize] {};
    std::memcpy (id, link.receiverId().data(), std::min (link.receiverId().size(), sizeof (id) - 1));
    keyferry::claimIdWords (id, claim);
}

// The link's receiver's latest clock, of its own claim only.
bool linkClock (keyferry_link& link, keyferry::BlockClock& read)
{
    // The call yields no clock when there is no clocks file, when the record at the link's slot
    // cannot be read, or when the record has no block yet.
    auto* const clocks = link.table->sharedClocks();
    if (clocks == nullptr || ! keyferry::read (clocks->clocks[link.link.slotIndex()], read) || ! read.hasBlock())
        return false;

    std::uint64_t claim[keyferry::ClaimIdWords];
    linkClaimWords (link.link, claim);
    // A record left at the same slot by a receiver with a different claim identifier does not
    // match, so it is never taken for this link's clock.
    return std::equal (std::begin (claim), std::end (claim), std::begin (read.claimId));
}

bool validTransmitter (const keyferry_listener* listener, int transmitter) noexcept
{
    // Transmitters are numbered from 1 on the C side, and callers index the listener's array with
    // transmitter - 1. Table slots are numbered from 0.
    return listener != nullptr && transmitter >= 1 && transmitter <= KEYFERRY_NUM_TRANSMITTERS;
}

// Fills a caller's struct of 'size' bytes: as much of 'value' as it holds, zeros in any fields a
// newer caller knows and this library does not.
template <typename Struct>
void copyOut (void* destination, std::size_t size, const Struct& value) noexcept
{
    // For example, a caller size of 24 against a 40-byte value copies 24 bytes. A caller size of
    // 48 copies all 40 bytes and zeroes the last 8.
    std::memcpy (destination, &value, std::min (size, sizeof (value)));
    if (size > sizeof (value))
        std::memset (static_cast<unsigned char*> (destination) + sizeof (value), 0, size - sizeof (value));
}

// Hands out what the listener holds, up to 'capacity' events of 'eventSize' bytes each.
std::size_t handOut (keyferry_listener& l, keyferry_event* events, std::size_t capacity, std::size_t eventSize)
{
    // The output is stepped by the caller's eventSize, not by sizeof (keyferry_event), so an array
    // of an older or newer event layout is walked at its own stride.
    auto* out = reinterpret_cast<unsigned char*> (events);
    std::size_t count = 0;

    // 'handedOut' advances together with 'count', so the next call resumes at the first event not
    // yet given. A capacity of 0 hands out nothing and leaves every event waiting.
    for (; count < capacity && l.handedOut < l.heard.events.size(); ++count, ++l.handedOut)
    {
        const auto& heard = l.heard.events[l.handedOut];
        keyferry_event event {};
        event.sample = heard.position;
        // This points into the listener's stored bytes; no copy is made.
        event.data = heard.bytes.data();
        event.size = heard.bytes.size();
        // A poll does not say where among its events its losses fell: they count before its first.
        event.lost = l.lostTotal;
        // When the block's time cannot be turned into monotonic nanoseconds, the flag is cleared
        // again and 'nanos' stays zero. 'clock' is still filled, so callers must check the flag
        // before using it.
        if (heard.hasClock)
        {
            event.flags |= KEYFERRY_EVENT_HAS_CLOCK;
            event.clock = toC (heard.clock, heard.block, heard.barStart);
            std::uint64_t nanos = 0;
            if (heard.monotonicNanos (nanos))
                event.nanos = nanos;
            else
                event.flags &= ~KEYFERRY_EVENT_HAS_CLOCK;
        }
        // quarterNotes writes into the field even when it fails, so the field is reset to zero
        // when the flag stays clear.
        if (heard.quarterNotes (event.quarter_notes))
            event.flags |= KEYFERRY_EVENT_HAS_QUARTER_NOTES;
        else
            event.quarter_notes = 0.0;

        copyOut (out + count * eventSize, eventSize, event);
    }
    return count;
}

// Copies at most size - 1 bytes and always ends the text with a zero byte; "abcdef" into a 4-byte
// buffer gives "abc". A null buffer or a size of 0 writes nothing and returns
// KEYFERRY_INVALID_ARGUMENT.
keyferry_result copyText (const std::string& text, char* out, size_t size) noexcept
{
    if (out == nullptr || size == 0)
        return KEYFERRY_INVALID_ARGUMENT;
    const auto length = std::min (text.size(), size - 1);
    std::memcpy (out, text.data(), length);
    out[length] = 0;
    return KEYFERRY_OK;
}

bool validSlot (const keyferry_table* table, int slot) noexcept
{
    // A table that is not open fails this check like an out-of-range slot does.
    return table != nullptr && table->table.isOpen() && slot >= 0 && slot < KEYFERRY_NUM_SLOTS;
}
} // namespace

extern "C" {

// Results known only to this interface get their own text or a listener text. The sender's results
// are cast to SendResult by number, which the asserts above keep in step. Any other value gives
// "unknown result".
const char* keyferry_describe (keyferry_result result)
{
    switch (result)
    {
        case KEYFERRY_INVALID_ARGUMENT: return "invalid argument: a null handle or pointer";
        case KEYFERRY_OUT_OF_MEMORY: return "out of memory";
        case KEYFERRY_NO_CLOCK: return "the receiver publishes no clock";
        case KEYFERRY_INVALID_NUMBER: return keyferry::describe (keyferry::SendResult::invalidNumber);
        case KEYFERRY_NO_TRANSMITTERS: return keyferry::describe (keyferry::ListenResult::noTransmitters);
        case KEYFERRY_TRANSMITTERS_UNAVAILABLE: return keyferry::describe (keyferry::ListenResult::fileUnavailable);
        case KEYFERRY_TRANSMITTER_NOT_HELD: return keyferry::describe (keyferry::ListenResult::slotNotHeld);
        case KEYFERRY_NOT_LISTENING: return keyferry::describe (keyferry::ListenResult::notAttached);
        case KEYFERRY_TRANSMITTER_CHANGED: return keyferry::describe (keyferry::ListenResult::transmitterChanged);
        case KEYFERRY_OK: case KEYFERRY_NO_RECEIVERS: case KEYFERRY_TABLE_WRONG_SIZE: case KEYFERRY_TABLE_UNAVAILABLE:
        case KEYFERRY_SLOT_OUT_OF_RANGE: case KEYFERRY_SLOT_NOT_HELD: case KEYFERRY_RECEIVER_CHANGED: case KEYFERRY_EMPTY_MESSAGE:
        case KEYFERRY_MESSAGE_TOO_LARGE: case KEYFERRY_NOT_ONE_MESSAGE: case KEYFERRY_RING_FULL: case KEYFERRY_NO_TRANSPORT:
        case KEYFERRY_TRANSPORT_STOPPED:
            return keyferry::describe (static_cast<keyferry::SendResult> (result));
    }
    return "unknown result";
}

const char* keyferry_version (void) { return "1.1.0"; }
int keyferry_version_number (void) { return KEYFERRY_VERSION_NUMBER; }

keyferry_result keyferry_open (const char* path, keyferry_table** table, char* reason, size_t reason_size)
{
    // *table is cleared before any work, so on every failure past this check the caller holds null
    // rather than a stale handle.
    if (table == nullptr)
        return KEYFERRY_INVALID_ARGUMENT;
    *table = nullptr;

    return guarded ([&]
    {
        auto opened = std::make_unique<keyferry_table>();
        // A null path opens the library's default table file.
        opened->path = path != nullptr ? std::string (path) : keyferry::MappedTableFile::defaultPath();
        const auto result = toC (opened->table.open (opened->path));

        if (result != KEYFERRY_OK)
        {
            // 'reason' is written only when the open fails; a successful open leaves it untouched.
            if (reason != nullptr && reason_size > 0)
                copyText (opened->table.openError(), reason, reason_size);
            return result;
        }

        // The clocks file is mapped now if it exists. When it does not, sharedClocks tries again
        // on a later call, so its result can be ignored here.
        opened->sharedClocks();
        *table = opened.release();
        return KEYFERRY_OK;
    });
}

void keyferry_close (keyferry_table* table)
{
    // Closing null does nothing. Links taken from this table still point at it and must not be
    // used after it is closed.
    delete table;
}

int keyferry_slot_held (const keyferry_table* table, int slot)
{
    // A null or unopened table and an out-of-range slot all give 0, the same as a free slot.
    return validSlot (table, slot) && table->table.slot (slot).held ? 1 : 0;
}

keyferry_result keyferry_slot_id (const keyferry_table* table, int slot, char* id, size_t size)
{
    if (! validSlot (table, slot))
        return table == nullptr ? KEYFERRY_INVALID_ARGUMENT : KEYFERRY_SLOT_OUT_OF_RANGE;
    return guarded ([&] { return copyText (table->table.slot (slot).id, id, size); });
}

keyferry_result keyferry_slot_name (const keyferry_table* table, int slot, char* name, size_t size)
{
    if (! validSlot (table, slot))
        return table == nullptr ? KEYFERRY_INVALID_ARGUMENT : KEYFERRY_SLOT_OUT_OF_RANGE;
    return guarded ([&] { return copyText (table->table.slot (slot).name, name, size); });
}

uint32_t keyferry_slot_unread_bytes (const keyferry_table* table, int slot)
{
    // An invalid table or slot gives 0, which cannot be told apart from an empty ring.
    return validSlot (table, slot) ? table->table.slot (slot).unreadBytes : 0;
}

keyferry_result keyferry_link_open (keyferry_table* table, int slot, keyferry_link** link)
{
    if (table == nullptr || link == nullptr)
        return KEYFERRY_INVALID_ARGUMENT;
    *link = nullptr;

    return guarded ([&]
    {
        keyferry::SendResult result {};
        // 'result' carries the reason only when no link comes back.
        auto linked = table->table.link (slot, result);
        if (! linked)
            return toC (result);
        *link = new keyferry_link { table, std::move (*linked) };
        return KEYFERRY_OK;
    });
}

void keyferry_link_free (keyferry_link* link)
{
    delete link;
}

keyferry_result keyferry_link_state (const keyferry_link* link)
{
    // claimState reports whether the slot is still held by this link's claim; KEYFERRY_OK means it
    // is.
    return link == nullptr ? KEYFERRY_INVALID_ARGUMENT : toC (link->link.claimState());
}

int keyferry_link_slot (const keyferry_link* link)
{
    // -1 marks a null handle, since slots are numbered from 0.
    return link == nullptr ? -1 : link->link.slotIndex();
}

keyferry_result keyferry_send (keyferry_link* link, int32_t sample_position, const uint8_t* data, size_t size)
{
    if (link == nullptr)
        return KEYFERRY_INVALID_ARGUMENT;
    // The sample position and bytes go to the link as one outgoing message; the caller's bytes are
    // not copied here.
    return toC (link->link.send ({ sample_position, data, size }));
}

keyferry_result keyferry_send_batch (keyferry_link* link, const keyferry_message* messages, size_t count, size_t* accepted)
{
    // *accepted is zeroed first, so it is defined even when the arguments are rejected.
    if (accepted != nullptr)
        *accepted = 0;
    // A null array is accepted only together with a count of 0.
    if (link == nullptr || (messages == nullptr && count > 0))
        return KEYFERRY_INVALID_ARGUMENT;

    return guarded ([&]
    {
        // At least one element is allocated, so a count of 0 still gets a valid array. Only the
        // pointers and sizes are copied; the message bytes are read from the caller's buffers
        // during the send.
        std::unique_ptr<keyferry::OutgoingMessage[]> outgoing (new keyferry::OutgoingMessage[count > 0 ? count : 1]);
        for (size_t i = 0; i < count; ++i)
            outgoing[i] = { messages[i].sample_position, messages[i].data, messages[i].size };

        std::size_t sent = 0;
        const auto result = link->link.send (outgoing.get(), count, sent);
        // *accepted takes the link's count whatever the result, so the caller can see how far a
        // failed batch got.
        if (accepted != nullptr)
            *accepted = sent;
        return toC (result);
    });
}

keyferry_result keyferry_request_reset (keyferry_link* link)
{
    return link == nullptr ? KEYFERRY_INVALID_ARGUMENT : toC (link->link.requestReset());
}

uint32_t keyferry_free_bytes (const keyferry_link* link)
{
    // A null link gives 0, the same as a full ring.
    return link == nullptr ? 0 : link->link.freeBytes();
}

keyferry_result keyferry_link_clock (keyferry_link* link, keyferry_clock* clock)
{
    // The caller must have set struct_size, and to at least 8 bytes.
    if (link == nullptr || clock == nullptr || clock->struct_size < sizeof (std::uint32_t) * 2)
        return KEYFERRY_INVALID_ARGUMENT;

    // A lost claim reports its own result before any clock is read.
    if (const auto state = link->link.claimState(); state != keyferry::SendResult::ok)
        return toC (state);

    return guarded ([&]
    {
        // Only this claim's clock: the record carries the identifier of the claim it speaks for.
        keyferry::BlockClock read;
        if (! linkClock (*link, read))
            return KEYFERRY_NO_CLOCK;

        keyferry_clock full {};
        // Holds the library's own struct size until the caller's size is put back below.
        full.struct_size = static_cast<uint32_t> (sizeof (full));
        full.flags = read.flags;
        full.block_start_nanos = read.blockStartNanos;
        full.sample_count = read.sampleCount;
        full.block_length = read.blockLength;
        full.time_signature = read.timeSignature;
        full.sample_rate = read.sampleRate;
        full.tempo = read.tempo;
        full.ppq_position = read.ppqPosition;
        full.host_sample_position = read.hostSamplePosition;
        full.late_messages = read.lateMessages;

        // As much as the caller's version of the struct holds, and zeros in the fields of a newer
        // version this library does not know; it keeps the size it gave.
        const auto size = std::min<std::size_t> (clock->struct_size, sizeof (full));
        // Saved before the copy overwrites struct_size. For example, with a caller size of 40 and
        // a library size of 64, 40 bytes are copied and struct_size is set back to 40. With a
        // caller size of 80, 64 bytes are copied, 16 are zeroed and struct_size stays 80.
        const auto callerSize = clock->struct_size;
        std::memcpy (clock, &full, size);
        if (callerSize > sizeof (full))
            std::memset (reinterpret_cast<char*> (clock) + sizeof (full), 0, callerSize - sizeof (full));
        clock->struct_size = callerSize;
        return KEYFERRY_OK;
    });
}

keyferry_result keyferry_scheduler_new (keyferry_link* link, double latency_seconds, keyferry_scheduler** scheduler)
{
    if (link == nullptr || scheduler == nullptr)
        return KEYFERRY_INVALID_ARGUMENT;
    *scheduler = nullptr;

    // The latency is checked before anything is allocated; a value isDuration rejects gives
    // KEYFERRY_INVALID_NUMBER.
    if (! keyferry::Scheduler::isDuration (latency_seconds))
        return KEYFERRY_INVALID_NUMBER;

    return guarded ([&]
    {
        auto made = std::make_unique<keyferry_scheduler>();
        // The scheduler reads clocks through a mapping of its own, not the table's shared one; the
        // result of open is not checked here.
        made->clocks.open (keyferry::BlockClockFile::pathNextTo (link->table->path), false);
        made->scheduler = std::make_unique<keyferry::Scheduler> (link->link, made->clocks, latency_seconds);
        *scheduler = made.release();
        return KEYFERRY_OK;
    });
}

void keyferry_scheduler_free (keyferry_scheduler* scheduler)
{
    delete scheduler;
}

keyferry_result keyferry_scheduler_add (keyferry_scheduler* scheduler, double time, const uint8_t* data, size_t size)
{
    if (scheduler == nullptr)
        return KEYFERRY_INVALID_ARGUMENT;
    // add runs under guarded, so an allocation failure while queueing becomes
    // KEYFERRY_OUT_OF_MEMORY.
    return guarded ([&] { return toC (scheduler->scheduler->add (time, data, size)); });
}

keyferry_result keyferry_scheduler_start (keyferry_scheduler* scheduler, double patience_seconds)
{
    return scheduler == nullptr ? KEYFERRY_INVALID_ARGUMENT : toC (scheduler->scheduler->start (patience_seconds));
}

keyferry_result keyferry_scheduler_start_following (keyferry_scheduler* scheduler, double patience_seconds)
{
    // Starts the scheduler in the mode keyferry_scheduler_mode reports as following, rather than
    // the mode start picks.
    return scheduler == nullptr ? KEYFERRY_INVALID_ARGUMENT : toC (scheduler->scheduler->startFollowing (patience_seconds));
}

keyferry_mode keyferry_scheduler_mode (const keyferry_scheduler* scheduler)
{
    // A null handle reads as idle.
    if (scheduler == nullptr)
        return KEYFERRY_MODE_IDLE;
    switch (scheduler->scheduler->mode())
    {
        case keyferry::Scheduler::Mode::timed: return KEYFERRY_MODE_TIMED;
        case keyferry::Scheduler::Mode::asDue: return KEYFERRY_MODE_AS_DUE;
        case keyferry::Scheduler::Mode::following: return KEYFERRY_MODE_FOLLOWING;
        case keyferry::Scheduler::Mode::idle: break;
    }
    return KEYFERRY_MODE_IDLE;
}

keyferry_result keyferry_scheduler_pump (keyferry_scheduler* scheduler)
{
    // pump runs under guarded; start and the mode queries are called directly.
    return scheduler == nullptr ? KEYFERRY_INVALID_ARGUMENT : guarded ([&] { return toC (scheduler->scheduler->pump()); });
}

double keyferry_scheduler_seconds_until_next_write (const keyferry_scheduler* scheduler)
{
    // A null handle gives 0.0 seconds.
    return scheduler == nullptr ? 0.0 : scheduler->scheduler->secondsUntilNextWrite();
}

int keyferry_scheduler_finished (const keyferry_scheduler* scheduler)
{
    // A null handle counts as finished, so a loop that waits for the end stops.
    return scheduler == nullptr || scheduler->scheduler->finished() ? 1 : 0;
}

uint64_t keyferry_scheduler_late_events (const keyferry_scheduler* scheduler)
{
    // A null handle gives 0.
    return scheduler == nullptr ? 0 : scheduler->scheduler->lateEvents();
}

keyferry_result keyferry_send_at (keyferry_link* link, uint64_t sample, const uint8_t* data, size_t size)
{
    if (link == nullptr)
        return KEYFERRY_INVALID_ARGUMENT;
    if (const auto state = link->link.claimState(); state != keyferry::SendResult::ok)
        return toC (state);

    return guarded ([&]
    {
        // A receiver that drops markers would play the message at the start of its next block,
        // which is not what the caller asked for.
        keyferry::BlockClock clock;
        // A receiver with no clock for this claim also gives KEYFERRY_NO_CLOCK, since nothing
        // would show the receiver is there to read the marker.
        if (! linkClock (*link, clock) || ! clock.has (keyferry::clockReadsMarkers))
            return KEYFERRY_NO_CLOCK;

        // The in-block position stays 0; playAt carries the absolute sample the receiver is to
        // play the message at.
        keyferry::OutgoingMessage message { 0, data, size };
        message.playAt = sample;
        return toC (link->link.send (message));
    });
}

keyferry_result keyferry_listener_open (const char* path, keyferry_listener** listener)
{
    if (listener == nullptr)
        return KEYFERRY_INVALID_ARGUMENT;
    *listener = nullptr;

    return guarded ([&]
    {
        auto opened = std::make_unique<keyferry_listener>();
        // A null path opens the listener's default file. On failure the unique_ptr frees the
        // handle and *listener stays null.
        const auto result = opened->listener.open (path != nullptr ? std::string (path) : keyferry::TransmitterListener::defaultPath());
        if (result != keyferry::ListenResult::ok)
            return toC (result);
        *listener = opened.release();
        return KEYFERRY_OK;
    });
}

void keyferry_listener_free (keyferry_listener* listener)
{
    delete listener;
}

int keyferry_transmitter_held (const keyferry_listener* listener, int transmitter)
{
    // Any invalid input gives 0, the same as a free transmitter.
    if (! validTransmitter (listener, transmitter))
        return 0;
    // This call returns an int with no room for an error, so any exception from reading the
    // transmitters also reads as not held.
    try
    {
        return listener->listener.transmitters()[(std::size_t) transmitter - 1].held ? 1 : 0;
    }
    catch (...)
    {
        return 0;
    }
}

keyferry_result keyferry_transmitter_name (const keyferry_listener* listener, int transmitter, char* name, size_t size)
{
    if (! validTransmitter (listener, transmitter))
        return listener == nullptr ? KEYFERRY_INVALID_ARGUMENT : KEYFERRY_SLOT_OUT_OF_RANGE;
    return guarded ([&] { return copyText (listener->listener.transmitters()[(std::size_t) transmitter - 1].name, name, size); });
}

keyferry_result keyferry_transmitter_id (const keyferry_listener* listener, int transmitter, char* id, size_t size)
{
    if (! validTransmitter (listener, transmitter))
        return listener == nullptr ? KEYFERRY_INVALID_ARGUMENT : KEYFERRY_SLOT_OUT_OF_RANGE;
    return guarded ([&] { return copyText (listener->listener.transmitters()[(std::size_t) transmitter - 1].id, id, size); });
}

keyferry_result keyferry_listener_attach (keyferry_listener* listener, int transmitter, int from_claim_start)
{
    if (listener == nullptr)
        return KEYFERRY_INVALID_ARGUMENT;

    // All state held for the former transmitter is dropped first, even when the new number is
    // rejected or the attach fails. This keeps old events and losses from reaching a new claim.
    listener->heard.events.clear();
    listener->heard.lost = 0;
    listener->handedOut = 0;
    listener->lostTotal = listener->lostUntold = 0;
    listener->pendingEnd = keyferry::ListenResult::ok;
    listener->transmitter = 0;

    // An out-of-range number also detaches, so the listener is left listening to nothing.
    if (transmitter < 1 || transmitter > KEYFERRY_NUM_TRANSMITTERS)
    {
        listener->listener.detach();
        return KEYFERRY_SLOT_OUT_OF_RANGE;
    }

    // A nonzero flag starts from the start of the transmitter's claim; zero starts from what comes
    // after now.
    const auto from = from_claim_start != 0 ? keyferry::TransmitterListener::StartAt::claimStart : keyferry::TransmitterListener::StartAt::now;
    const auto result = listener->listener.attach (transmitter - 1, from);
    // The number is kept only on success; the other calls treat 0 as not listening.
    if (result == keyferry::ListenResult::ok)
        listener->transmitter = transmitter;
    return toC (result);
}

int keyferry_listener_transmitter (const keyferry_listener* listener)
{
    return listener == nullptr ? 0 : listener->transmitter;
}

namespace
{
// Takes what is left of the last poll first; polls anew only once all of it is out.
keyferry_result pollInto (keyferry_listener& l, bool wait, std::chrono::nanoseconds timeout, keyferry_event* events,
                          std::size_t capacity, std::size_t eventSize, size_t* count, uint64_t* lost)
{
    // Polls only when every held event is out and no end is pending. Once an end is pending, only
    // keyferry_listener_attach clears it, so every later call keeps giving that end.
    if (l.handedOut >= l.heard.events.size() && l.pendingEnd == keyferry::ListenResult::ok)
    {
        l.handedOut = 0;
        const auto result = wait ? l.listener.waitFor (timeout, l.heard) : l.listener.poll (l.heard);
        // Each poll's losses go both into the running total and into the count still to be
        // reported.
        l.lostTotal += l.heard.lost;
        l.lostUntold += l.heard.lost;
        if (result != keyferry::ListenResult::ok)
        {
            // The claim's last events come first; the end is told once they are out.
            l.pendingEnd = result;
            // After a transmitter change, the events heard before the change are kept so they can
            // still be handed out. After any other failure, whatever was heard is dropped.
            if (result != keyferry::ListenResult::transmitterChanged)
                l.heard.events.clear();
        }
    }

    *count = handOut (l, events, capacity, eventSize);
    // Losses are reported once and then zeroed, even when 'lost' is null, so a caller that passes
    // null gives them up.
    if (lost != nullptr)
        *lost = l.lostUntold;
    l.lostUntold = 0;

    // The end is told only on a call that hands out nothing. For example, with 5 events and a
    // transmitter change and a capacity of 3, the first call gives 3 and KEYFERRY_OK, the second
    // gives 2 and KEYFERRY_OK, and the third gives 0 and KEYFERRY_TRANSMITTER_CHANGED.
    if (*count == 0 && l.handedOut >= l.heard.events.size() && l.pendingEnd != keyferry::ListenResult::ok)
        return toC (l.pendingEnd);
    return KEYFERRY_OK;
}

keyferry_result listen (keyferry_listener* listener, bool wait, std::chrono::nanoseconds timeout, keyferry_event* events,
                        size_t capacity, size_t event_size, size_t* count, uint64_t* lost)
{
    // The outputs are zeroed first, so they are defined when the arguments are rejected.
    if (count != nullptr)
        *count = 0;
    if (lost != nullptr)
        *lost = 0;
    // A caller's event struct must reach at least to the end of its 'size' field. A capacity of 0
    // with a null array is allowed: it still polls and keeps what was heard for later calls.
    if (listener == nullptr || count == nullptr || (events == nullptr && capacity > 0)
        || (capacity > 0 && event_size < offsetof (keyferry_event, size) + sizeof (size_t)))
        return KEYFERRY_INVALID_ARGUMENT;
    return guarded ([&] { return pollInto (*listener, wait, timeout, events, capacity, event_size, count, lost); });
}
} // namespace

keyferry_result keyferry_listener_poll (keyferry_listener* listener, keyferry_event* events, size_t capacity, size_t event_size,
                                        size_t* count, uint64_t* lost)
{
    // Returns at once with what is ready; the timeout is unused.
    return listen (listener, false, {}, events, capacity, event_size, count, lost);
}

keyferry_result keyferry_listener_wait (keyferry_listener* listener, uint32_t timeout_ms, keyferry_event* events, size_t capacity,
                                        size_t event_size, size_t* count, uint64_t* lost)
{
    // Waits at most timeout_ms for something to be heard.
    return listen (listener, true, std::chrono::milliseconds (timeout_ms), events, capacity, event_size, count, lost);
}

keyferry_result keyferry_listener_clock (const keyferry_listener* listener, keyferry_transmitter_clock* clock, size_t clock_size)
{
    // Any nonzero clock_size is taken; copyOut fills only as much as the caller's struct holds.
    if (listener == nullptr || clock == nullptr || clock_size == 0)
        return KEYFERRY_INVALID_ARGUMENT;
    // Only a successful attach sets 'transmitter', so a listener that never attached, or whose
    // last attach failed, gives KEYFERRY_NOT_LISTENING.
    if (listener->transmitter == 0)
        return KEYFERRY_NOT_LISTENING;

    keyferry::BlockClock read;
    double barStart = 0.0;
    std::uint64_t block = 0;
    // latestClock also gives the bar start and block number, which the record does not hold.
    if (! listener->listener.latestClock (read, barStart, &block))
        return KEYFERRY_NO_CLOCK;

    const auto full = toC (read, block, barStart);
    copyOut (clock, clock_size, full);
    return KEYFERRY_OK;
}

} // extern "C"
