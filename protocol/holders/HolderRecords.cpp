/*
 * Reads and writes a holder record as a sequence lock: an even sequence means the fields are
 * settled, an odd one that a writer is between its first and last store. Writers take the record
 * by compare-exchange from an even value, write every field and leave it two higher; readers retry
 * until the sequence is even and unchanged around their loads.
 */
#include "HolderRecords.h"

namespace keyferry
{
namespace
{
// Bounds the retries, so a writer that stops with the sequence odd makes readers give up with
// false rather than spin.
constexpr int maxReadAttempts = 1000;
} // namespace

bool readHolderRecord (const HolderRecord& record, ProcessIdentity& identity, HolderIdWords& claimId,
                       std::uint32_t& sequence) noexcept
{
    for (int attempt = 0; attempt < maxReadAttempts; ++attempt)
    {
        const auto before = record.sequence.load (std::memory_order_acquire);
        // Odd: fields may mix two writes.
        if ((before & 1u) != 0)
            continue;

        identity.platform = record.platform.load (std::memory_order_acquire);
        for (std::size_t i = 0; i < 5; ++i)
            claimId[i] = record.claimId[i].load (std::memory_order_acquire);
        identity.processId = record.processId.load (std::memory_order_acquire);
        identity.startTime = record.startTime.load (std::memory_order_acquire);
        identity.pidNamespace = record.pidNamespace.load (std::memory_order_acquire);
        identity.bootId[0] = record.bootId[0].load (std::memory_order_acquire);
        identity.bootId[1] = record.bootId[1].load (std::memory_order_acquire);

        // Same value on both sides, say 6 and 6: no write began between them, so the fields are
        // one write's.
        if (record.sequence.load (std::memory_order_acquire) == before)
        {
            sequence = before;
            return true;
        }
    }
    return false;
}

bool writeHolderRecord (HolderRecord& record, std::uint32_t from, const ProcessIdentity& identity,
                        const HolderIdWords& claimId) noexcept
{
    if ((from & 1u) != 0 || ! record.sequence.compare_exchange_strong (from, from + 1, std::memory_order_acq_rel))
        return false;

    record.platform.store (identity.platform, std::memory_order_release);
    for (std::size_t i = 0; i < 5; ++i)
        record.claimId[i].store (claimId[i], std::memory_order_release);
    record.processId.store (identity.processId, std::memory_order_release);
    record.startTime.store (identity.startTime, std::memory_order_release);
    record.pidNamespace.store (identity.pidNamespace, std::memory_order_release);
    record.bootId[0].store (identity.bootId[0], std::memory_order_release);
    record.bootId[1].store (identity.bootId[1], std::memory_order_release);

    // For example 6, then 7 while writing, then 8: a holder's saved 8 stops matching after any
    // later write.
    record.sequence.store (from + 2, std::memory_order_release);
    return true;
}

bool emptyHolderRecord (HolderRecord& record, std::uint32_t from) noexcept
{
    const HolderIdWords none {};
    // Platform 0 afterwards, so readers treat the record as naming nobody.
    return writeHolderRecord (record, from, ProcessIdentity {}, none);
}

} // namespace keyferry
