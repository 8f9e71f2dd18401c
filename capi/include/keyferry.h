/* keyferry.h: the C interface of the Keyferry sender library, for C and for any language's
 * foreign-function interface. Sends MIDI into Keyferry Receiver plug-ins through their shared
 * table file, as the `keyferry` tool does.
 *
 * Every function returns a keyferry_result (keyferry_describe turns it into words) or a plain
 * value; none throws, none keeps a pointer it was given past the call. Handles are opaque and
 * made and freed by the library. A table must outlive the links made from it, and a link the
 * scheduler made from it.
 *
 * Threads: different handles may be used on different threads at once, links and schedulers
 * of one table included. A table may also be used by several threads at once: the calls that
 * take a table (keyferry_slot_*, keyferry_link_open) only read it, and keyferry_link_clock on
 * its links reads the clock file the table keeps for them all, safely from any number of
 * threads. A link or a scheduler must not be used by two threads at the same time.
 *
 * A scheduler sends through the link it was made from, and reads the receiver's clock through a
 * clock file of its own: while it lives, the scheduler and its link count as one handle, used by
 * one thread at a time. A scheduler's timed messages each carry their own sample (a play-at
 * marker), so what else is sent through the link keeps its meaning. Any number of links, in this
 * process or others, may send to one receiver: their sends take turns under the slot's writer
 * lock (docs/WRITERS.md).
 *
 * A listener (keyferry_listener_*) stands alone: it needs no table, and any number of listeners,
 * in this process or others, may listen to one transmitter at once, each on its own thread. One
 * listener must not be used by two threads at the same time; the bytes of the events it hands
 * out stay valid until the next call on that listener.
 *
 * keyferry_close, keyferry_link_free, keyferry_scheduler_free and keyferry_listener_free only
 * once no thread uses the handle, or a handle made from it, any more. keyferry_describe, keyferry_version and
 * keyferry_version_number may be called from any thread at any time.
 */
#ifndef KEYFERRY_H
#define KEYFERRY_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(KEYFERRY_BUILDING_SHARED)
 #define KEYFERRY_API __declspec(dllexport)
#elif defined(_WIN32) && defined(KEYFERRY_SHARED)
 #define KEYFERRY_API __declspec(dllimport)
#elif defined(__GNUC__)
 #define KEYFERRY_API __attribute__((visibility ("default")))
#else
 #define KEYFERRY_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KEYFERRY_VERSION_MAJOR 1
#define KEYFERRY_VERSION_MINOR 1
#define KEYFERRY_VERSION_PATCH 0
#define KEYFERRY_VERSION_NUMBER (KEYFERRY_VERSION_MAJOR * 10000 + KEYFERRY_VERSION_MINOR * 100 + KEYFERRY_VERSION_PATCH)

typedef enum keyferry_result
{
    KEYFERRY_OK = 0,
    KEYFERRY_NO_RECEIVERS = 1,       /* no table file: no receiver has run yet */
    KEYFERRY_TABLE_WRONG_SIZE = 2,   /* something at the table's path that is not a table */
    KEYFERRY_TABLE_UNAVAILABLE = 3,  /* the table file could not be opened or mapped */
    KEYFERRY_SLOT_OUT_OF_RANGE = 4,  /* a slot index not 0 ... 8 */
    KEYFERRY_SLOT_NOT_HELD = 5,      /* no receiver holds the slot */
    KEYFERRY_RECEIVER_CHANGED = 6,   /* the slot was released and claimed again since the link was made */
    KEYFERRY_EMPTY_MESSAGE = 7,
    KEYFERRY_MESSAGE_TOO_LARGE = 8,  /* more than 256 bytes */
    KEYFERRY_NOT_ONE_MESSAGE = 9,    /* not exactly one complete MIDI message */
    KEYFERRY_RING_FULL = 10,         /* the receiver has not read enough yet: try again after a block */
    KEYFERRY_NO_TRANSPORT = 11,      /* following: the host gives no tempo and position, or did not play */
    KEYFERRY_TRANSPORT_STOPPED = 12, /* following: the host's transport stopped */
    KEYFERRY_INVALID_ARGUMENT = 13,  /* a null handle or pointer where one is needed */
    KEYFERRY_OUT_OF_MEMORY = 14,
    KEYFERRY_NO_CLOCK = 15,          /* the receiver publishes no clock (for this claim) */
    KEYFERRY_INVALID_NUMBER = 16,    /* NaN or infinite, or a latency or patience below 0 */
    KEYFERRY_NO_TRANSMITTERS = 17,   /* no transmitters.dat: no transmitter has run yet */
    KEYFERRY_TRANSMITTERS_UNAVAILABLE = 18, /* something at its path that is not a transmitters' file of this version */
    KEYFERRY_TRANSMITTER_NOT_HELD = 19,     /* no transmitter holds that number */
    KEYFERRY_NOT_LISTENING = 20,     /* the listener is attached to no transmitter */
    KEYFERRY_TRANSMITTER_CHANGED = 21 /* the transmitter listened to let its number go; attach again */
} keyferry_result;

/* Any thread. Words for a result, e.g. "ring full"; never null. */
KEYFERRY_API const char* keyferry_describe (keyferry_result result);

/* Any thread. The library's version, e.g. "1.1.0", and as KEYFERRY_VERSION_NUMBER. */
KEYFERRY_API const char* keyferry_version (void);
KEYFERRY_API int keyferry_version_number (void);

/* ---- The table ---------------------------------------------------------------------------- */

typedef struct keyferry_table keyferry_table;

#define KEYFERRY_NUM_SLOTS 9

/* Maps the table file: 'path' null for the user's own (where receivers put it). On failure
 * *table is null and, if 'reason' is not null, up to reason_size bytes of the system's words
 * for it are written there, zero-terminated. A peer never creates the file. */
KEYFERRY_API keyferry_result keyferry_open (const char* path, keyferry_table** table, char* reason, size_t reason_size);
KEYFERRY_API void keyferry_close (keyferry_table* table);

/* Slots 0 ... 8 (receiver numbers 1 ... 9). Whether a receiver holds the slot, its claim's
 * identifier and name (zero-terminated, cut to 'size' bytes), and the bytes it has not read. */
KEYFERRY_API int keyferry_slot_held (const keyferry_table* table, int slot);
KEYFERRY_API keyferry_result keyferry_slot_id (const keyferry_table* table, int slot, char* id, size_t size);
KEYFERRY_API keyferry_result keyferry_slot_name (const keyferry_table* table, int slot, char* name, size_t size);
KEYFERRY_API uint32_t keyferry_slot_unread_bytes (const keyferry_table* table, int slot);

/* ---- Links: one receiver's claim ---------------------------------------------------------- */

typedef struct keyferry_link keyferry_link;

/* Links to the receiver holding the slot now. Sends through the link fail with
 * KEYFERRY_RECEIVER_CHANGED once that receiver has let the slot go, even if another claims it. */
KEYFERRY_API keyferry_result keyferry_link_open (keyferry_table* table, int slot, keyferry_link** link);
KEYFERRY_API void keyferry_link_free (keyferry_link* link);

/* KEYFERRY_OK while the slot is held under the link's claim; else why not. */
KEYFERRY_API keyferry_result keyferry_link_state (const keyferry_link* link);
KEYFERRY_API int keyferry_link_slot (const keyferry_link* link);

/* One message: the sample offset in the receiver's next block, and one complete MIDI message. */
KEYFERRY_API keyferry_result keyferry_send (keyferry_link* link, int32_t sample_position, const uint8_t* data, size_t size);

/* Several messages, published together; stops at the first one refused. */
typedef struct keyferry_message
{
    int32_t sample_position;
    const uint8_t* data;
    size_t size;
} keyferry_message;

KEYFERRY_API keyferry_result keyferry_send_batch (keyferry_link* link, const keyferry_message* messages, size_t count, size_t* accepted);

/* Asks the receiver to silence all notes (all notes off and all sound off on 16 channels). */
KEYFERRY_API keyferry_result keyferry_request_reset (keyferry_link* link);

/* Bytes that could be written now: back-pressure, before KEYFERRY_RING_FULL. */
KEYFERRY_API uint32_t keyferry_free_bytes (const keyferry_link* link);

/* ---- The receiver's block clock (docs/CLOCKS.md) ----------------------------------------- */

#define KEYFERRY_CLOCK_HAS_PLAY_HEAD 1u
#define KEYFERRY_CLOCK_PLAYING 2u
#define KEYFERRY_CLOCK_TEMPO_KNOWN 4u
#define KEYFERRY_CLOCK_PPQ_KNOWN 8u
#define KEYFERRY_CLOCK_TIME_SIGNATURE_KNOWN 16u
#define KEYFERRY_CLOCK_HOST_SAMPLE_KNOWN 32u
#define KEYFERRY_CLOCK_TIMED_DELIVERY 64u   /* never set: an earlier receiver's per-claim request */
#define KEYFERRY_CLOCK_READS_MARKERS 128u   /* the receiver times messages by play-at markers */

/* Where the receiver's latest audio block sat. Versioned by its size: set struct_size to
 * sizeof (keyferry_clock) before the call; later versions only add fields at the end. A newer
 * caller's larger struct gets zeros in the fields this library does not know. */
typedef struct keyferry_clock
{
    uint32_t struct_size;
    uint32_t flags;                  /* KEYFERRY_CLOCK_* */
    uint64_t block_start_nanos;      /* when the block began, on CLOCK_MONOTONIC */
    uint64_t sample_count;           /* samples the receiver processed under this claim before it */
    uint32_t block_length;
    uint32_t time_signature;         /* numerator | denominator << 16 */
    double sample_rate;
    double tempo;                    /* quarter notes per minute */
    double ppq_position;             /* quarter notes at the block's first sample */
    int64_t host_sample_position;
    uint64_t late_messages;          /* timed messages that came out after their sample */
} keyferry_clock;

/* The link's receiver's latest block clock; KEYFERRY_NO_CLOCK where it publishes none (or has
 * processed no block under this claim yet), and KEYFERRY_RECEIVER_CHANGED or
 * KEYFERRY_SLOT_NOT_HELD once it has let the slot go. A table opened before any receiver made
 * the clock file finds it on a later call. */
KEYFERRY_API keyferry_result keyferry_link_clock (keyferry_link* link, keyferry_clock* clock);

/* ---- The scheduler: events on their exact samples ----------------------------------------- */

typedef struct keyferry_scheduler keyferry_scheduler;

typedef enum keyferry_mode
{
    KEYFERRY_MODE_IDLE = 0,
    KEYFERRY_MODE_TIMED = 1,     /* each event on its exact sample */
    KEYFERRY_MODE_AS_DUE = 2,    /* the receiver publishes no clock: each event as it falls due */
    KEYFERRY_MODE_FOLLOWING = 3  /* timed, in quarter notes on the host's timeline */
} keyferry_mode;

/* A scheduler for the link's receiver; time 0 of its timeline plays 'latency_seconds' (finite,
 * 0 or more; else KEYFERRY_INVALID_NUMBER) after start. */
KEYFERRY_API keyferry_result keyferry_scheduler_new (keyferry_link* link, double latency_seconds, keyferry_scheduler** scheduler);
KEYFERRY_API void keyferry_scheduler_free (keyferry_scheduler* scheduler);

/* Queues an event at 'time' (seconds; quarter notes when following), a finite number. */
KEYFERRY_API keyferry_result keyferry_scheduler_add (keyferry_scheduler* scheduler, double time, const uint8_t* data, size_t size);

/* Starts: timed where within 'patience_seconds' the receiver's clock says it reads markers (finite, 0 or more; else
 * KEYFERRY_INVALID_NUMBER and nothing starts), else as due. Following, it also waits (as long)
 * for the host's transport to play and starts at the next bar. */
KEYFERRY_API keyferry_result keyferry_scheduler_start (keyferry_scheduler* scheduler, double patience_seconds);
KEYFERRY_API keyferry_result keyferry_scheduler_start_following (keyferry_scheduler* scheduler, double patience_seconds);
KEYFERRY_API keyferry_mode keyferry_scheduler_mode (const keyferry_scheduler* scheduler);

/* Writes what is due; call it again after keyferry_scheduler_seconds_until_next_write. */
KEYFERRY_API keyferry_result keyferry_scheduler_pump (keyferry_scheduler* scheduler);
KEYFERRY_API double keyferry_scheduler_seconds_until_next_write (const keyferry_scheduler* scheduler);
KEYFERRY_API int keyferry_scheduler_finished (const keyferry_scheduler* scheduler);
KEYFERRY_API uint64_t keyferry_scheduler_late_events (const keyferry_scheduler* scheduler);

/* ---- Sending on an exact sample ---------------------------------------------------------- */

/* One message to play on sample 'sample' of the receiver's own count (keyferry_clock's
 * sample_count counts the same samples), behind a play-at marker (docs/CLOCKS.md): the
 * receiver holds it until the block that covers that sample. A sample already past plays at the
 * start of the next block and is counted in late_messages. A sample more than a minute of the
 * receiver's samples ahead of its latest block is further than it holds: the receiver drops it
 * (counted in clocks.dat's droppedMessages, docs/CLOCKS.md) though this call says KEYFERRY_OK, so
 * compare with keyferry_link_clock's sample_count first. KEYFERRY_NO_CLOCK where the receiver
 * publishes no clock of this claim or does not read markers (send it with keyferry_send then). */
KEYFERRY_API keyferry_result keyferry_send_at (keyferry_link* link, uint64_t sample, const uint8_t* data, size_t size);

/* ---- Listening: Keyferry Transmitter plug-ins (docs/TRANSMITTERS.md) ---------------------- */

/* A transmitter plug-in publishes every MIDI event passing through its track, each on its exact
 * sample. Transmitters are numbered 1 ... 9, as the plug-in's window shows (not 0 ... 8 as the
 * receivers' slots above). A listener never writes to the transmitters' file and never slows a
 * transmitter: one that reads too seldom loses the oldest events and is told how many. */

typedef struct keyferry_listener keyferry_listener;

#define KEYFERRY_NUM_TRANSMITTERS 9

/* The block clock's flags, as above, and: */
#define KEYFERRY_CLOCK_BAR_START_KNOWN 256u /* bar_start holds where the block's bar began */

/* The clock of the block an event came in: what the transmitter and the host's play head said. */
typedef struct keyferry_transmitter_clock
{
    uint32_t flags;                  /* KEYFERRY_CLOCK_*; a field whose flag is clear means nothing */
    uint32_t block_length;           /* samples in the block */
    uint64_t block_start_nanos;      /* when the block began, on CLOCK_MONOTONIC */
    uint64_t sample_count;           /* samples the transmitter processed under its claim before it */
    uint64_t block;                  /* the block's index on the transmitter's count */
    double sample_rate;
    double tempo;                    /* quarter notes per minute */
    double ppq_position;             /* quarter notes at the block's first sample */
    double bar_start;                /* quarter notes at the start of the bar it starts in */
    int64_t host_sample_position;    /* the host's timeline at the block's first sample */
    uint32_t time_signature;         /* numerator | denominator << 16 */
    uint32_t reserved;
} keyferry_transmitter_clock;

#define KEYFERRY_EVENT_HAS_CLOCK 1u        /* clock and nanos hold its block's clock and its time */
#define KEYFERRY_EVENT_HAS_QUARTER_NOTES 2u /* quarter_notes holds its place on the host's timeline */

/* One MIDI event a transmitter published. Versioned by its size: the calls that fill them take
 * sizeof (keyferry_event) as event_size; later versions only add fields at the end, and fill
 * fields of a larger struct than theirs with zeros. */
typedef struct keyferry_event
{
    uint64_t sample;                 /* its sample on the transmitter's 64-bit count */
    uint64_t nanos;                  /* when it sounds, on CLOCK_MONOTONIC (with ..._HAS_CLOCK) */
    const uint8_t* data;             /* its bytes: one MIDI message, up to 4096 bytes; valid until */
    size_t size;                     /* the next call on the listener */
    uint64_t lost;                   /* entries lost on this listener since it attached, up to this one */
    double quarter_notes;            /* its place in the host's quarter notes (with ..._HAS_QUARTER_NOTES) */
    uint32_t flags;                  /* KEYFERRY_EVENT_* */
    uint32_t reserved;
    keyferry_transmitter_clock clock; /* its block's clock (with ..._HAS_CLOCK) */
} keyferry_event;

/* Maps the transmitters' file: 'path' null for the user's own, next to receivers.dat. On
 * failure *listener is null: KEYFERRY_NO_TRANSMITTERS (no file yet) or
 * KEYFERRY_TRANSMITTERS_UNAVAILABLE. A listener never creates the file. */
KEYFERRY_API keyferry_result keyferry_listener_open (const char* path, keyferry_listener** listener);
KEYFERRY_API void keyferry_listener_free (keyferry_listener* listener);

/* Whether a transmitter holds number 'transmitter' (1 ... 9) now, and its claim's name and
 * identifier (zero-terminated, cut to 'size' bytes). */
KEYFERRY_API int keyferry_transmitter_held (const keyferry_listener* listener, int transmitter);
KEYFERRY_API keyferry_result keyferry_transmitter_name (const keyferry_listener* listener, int transmitter, char* name, size_t size);
KEYFERRY_API keyferry_result keyferry_transmitter_id (const keyferry_listener* listener, int transmitter, char* id, size_t size);

/* Listens to the transmitter holding number 'transmitter' now: to what it publishes from now on,
 * or, with from_claim_start nonzero, from the start of its claim as far as its ring still holds
 * it. Attaching again starts afresh. KEYFERRY_SLOT_OUT_OF_RANGE for a number not 1 ... 9. */
KEYFERRY_API keyferry_result keyferry_listener_attach (keyferry_listener* listener, int transmitter, int from_claim_start);

/* The number listened to, 1 ... 9; 0 when attached to none. */
KEYFERRY_API int keyferry_listener_transmitter (const keyferry_listener* listener);

/* Never waits. Fills up to 'capacity' events, in order, of those published since the last call
 * (the rest wait for the next call), sets *count and, if 'lost' is not null, *lost to the ring
 * entries lost since the last call: overwritten before they were read (an event of up to 32
 * bytes is one entry, a longer system-exclusive message one per 32 bytes). OK with
 * *count 0 when nothing is new. KEYFERRY_TRANSMITTER_CHANGED once the transmitter has let its
 * number go and its last events have been handed out; KEYFERRY_NOT_LISTENING before attaching. */
KEYFERRY_API keyferry_result keyferry_listener_poll (keyferry_listener* listener, keyferry_event* events, size_t capacity,
                                                     size_t event_size, size_t* count, uint64_t* lost);

/* As keyferry_listener_poll, but waits up to 'timeout_ms' milliseconds for something to hand
 * out (then OK with *count 0). The transmitter cannot wake anybody: this looks every millisecond. */
KEYFERRY_API keyferry_result keyferry_listener_wait (keyferry_listener* listener, uint32_t timeout_ms, keyferry_event* events,
                                                     size_t capacity, size_t event_size, size_t* count, uint64_t* lost);

/* The clock of the latest block the transmitter processed; KEYFERRY_NO_CLOCK before its first.
 * 'clock_size' is sizeof (keyferry_transmitter_clock); fields past this library's struct read 0. */
KEYFERRY_API keyferry_result keyferry_listener_clock (const keyferry_listener* listener, keyferry_transmitter_clock* clock,
                                                      size_t clock_size);

#ifdef __cplusplus
}
#endif

#endif /* KEYFERRY_H */
