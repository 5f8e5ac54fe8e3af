/*
 * Turns one task event into a stored delivery job. prepare() looks for a job file under the
 * event's id first; without one it applies the limits, asks the deduplicator, seals an envelope
 * per recipient, checks the result with validate() and writes it. The caller's deduplicator is
 * replaced last, after the write. toJson() and fromJson() apply no job rules, so a job that was
 * read goes through validate() before it is returned.
 */
#include "terminal/cloud_task_delivery_queue.h"

#include <cmath>
#include <set>

#include "base/paths.h"

namespace tovrelin::terminal {

Json CloudTaskDeliveryJob::Delivery::toJson() const {
    return Json{{"recipient", recipient.toJson()}, {"envelope", envelope.toJson()}, {"delivered", delivered}};
}

CloudTaskDeliveryJob::Delivery CloudTaskDeliveryJob::Delivery::fromJson(const Json& json) {
    JsonObjectReader reader(json, "delivery");
    return Delivery{CloudTaskRegistration::fromJson(reader.value("recipient")),
                    CloudTaskEnvelope::fromJson(reader.value("envelope")), reader.boolean("delivered")};
}

void CloudTaskDeliveryJob::validate() const {
    if (!std::isfinite(createdAt)) throw TaskPushError::invalid("job: date is not finite");
    if (deliveries.empty() || deliveries.size() > kMaximumDeliveries) {
        throw TaskPushError::invalid("job: needs 1 to 32 deliveries");
    }
    // Sets drop repeats, so comparing sizes finds them: three deliveries to two devices give 2
    // against 3.
    std::set<Uuid> devices;
    std::set<Uuid> records;
    for (const Delivery& delivery : deliveries) {
        devices.insert(delivery.recipient.deviceID);
        records.insert(delivery.envelope.recordID);
    }
    if (devices.size() != deliveries.size()) throw TaskPushError::invalid("job: a device appears twice");
    // Deliveries of a channel job share one record; without a channel each has its own. Three
    // deliveries therefore need exactly 1 or 3 distinct ids, and 2 fits neither form.
    std::size_t expectedRecords = channelID ? 1 : deliveries.size();
    if (records.size() != expectedRecords) throw TaskPushError::invalid("job: record ids do not fit its form");
    for (const Delivery& delivery : deliveries) {
        const CloudTaskEnvelope& envelope = delivery.envelope;
        if (delivery.recipient.action != CloudTaskRegistration::Action::enable) {
            throw TaskPushError::invalid("job: recipient not enabled");
        }
        if (envelope.recipientID != delivery.recipient.recipientID) {
            throw TaskPushError::invalid("job: envelope for another recipient");
        }
        // The version and size rules are the ones open() applies, so a device does not refuse a
        // stored envelope for its shape.
        if (envelope.version != 1) throw TaskPushError::invalid("job: envelope of unknown version");
        if (envelope.ephemeralKey.size() != 32) throw TaskPushError::invalid("job: ephemeral key is not 32 bytes");
        if (envelope.signature.size() != 64) throw TaskPushError::invalid("job: signature is not 64 bytes");
        if (envelope.ciphertext.size() > CloudTaskEnvelope::kMaximumCiphertextBytes) {
            throw TaskPushError::invalid("job: ciphertext too long");
        }
    }
}

std::string CloudTaskDeliveryJob::fileName(const Uuid& eventID) { return "job-" + eventID.string() + ".json"; }

Json CloudTaskDeliveryJob::toJson() const {
    Json list = Json::array();
    for (const Delivery& delivery : deliveries) list.push_back(delivery.toJson());
    Json json = Json{{"eventID", eventID.string()}, {"createdAt", createdAt}, {"deliveries", std::move(list)}};
    // Without a channel the key is left out, and fromJson() reads it as optional.
    if (channelID) json["channelID"] = channelID->string();
    return json;
}

CloudTaskDeliveryJob CloudTaskDeliveryJob::fromJson(const Json& json) {
    JsonObjectReader reader(json, "job");
    CloudTaskDeliveryJob job;
    job.eventID = reader.uuid("eventID");
    job.createdAt = reader.number("createdAt");
    job.channelID = reader.optionalUuid("channelID");
    for (const Json& item : reader.array("deliveries")) job.deliveries.push_back(Delivery::fromJson(item));
    return job;
}

CloudTaskDeliveryQueue::CloudTaskDeliveryQueue(std::optional<std::string> root)
    : files_(root ? std::move(root) : std::optional<std::string>(paths::cloudTaskNotificationsDirectory()),
             kMaximumJobBytes) {}

std::optional<CloudTaskDeliveryJob> CloudTaskDeliveryQueue::prepare(
    const TaskPushEvent& event, const std::vector<CloudTaskRegistration>& recipients,
    const std::function<crypto::Ed25519PrivateKey()>& senderKey, TaskPushDeduplicator& deduplicator,
    const std::optional<Uuid>& channelID, double now) const {
    // Runs before the file lookup, so an event that has become too old is refused even when its
    // job is stored.
    event.validate(now);
    std::string name = CloudTaskDeliveryJob::fileName(event.id);

    // A stored job wins over the arguments, which keeps its envelopes and record ids the same
    // across retries. A file that fails a check throws and is not replaced by a new job.
    if (auto stored = files_.readIfPresent<CloudTaskDeliveryJob>(name)) {
        stored->validate();
        if (stored->eventID != event.id) throw TaskPushError::invalid("job file holds another event");
        return stored;
    }

    // validate() has the same limit, but here the refusal comes before the key is read, and as
    // unavailable instead of invalid.
    if (recipients.empty() || recipients.size() > CloudTaskDeliveryJob::kMaximumDeliveries) {
        throw TaskPushError::unavailable("a job needs 1 to 32 recipients");
    }
    // With 511 files the new job becomes the 512th; with 512 it is refused. A stored job was
    // returned above, so the cap does not block its retry.
    if (files_.names("job-").size() >= kMaximumJobFiles) throw TaskPushError::unavailable("too many delivery jobs");
    // Recipients of a channel job share a record, so they must also share a computer. front()
    // exists because an empty list was refused above.
    if (channelID) {
        for (const CloudTaskRegistration& recipient : recipients) {
            if (recipient.macID != recipients.front().macID) {
                throw TaskPushError::invalid("recipients registered with different computers");
            }
        }
    }

    // shouldDeliver() records the event, so it runs on a copy that is simply dropped if a later
    // step throws.
    TaskPushDeduplicator working = deduplicator;
    if (!working.shouldDeliver(event, now)) return std::nullopt;

    crypto::Ed25519PrivateKey key = senderKey();
    Uuid sharedRecordID = Uuid::random();

    CloudTaskDeliveryJob job;
    job.eventID = event.id;
    job.createdAt = now;
    job.channelID = channelID;
    for (const CloudTaskRegistration& recipient : recipients) {
        CloudTaskEnvelope::Payload payload(recipient.macID, event, now);
        Uuid recordID = channelID ? sharedRecordID : Uuid::random();
        CloudTaskEnvelope envelope =
            CloudTaskEnvelope::seal(payload, recipient.recipientID, recipient.recipientKey, key, recordID, now);
        job.deliveries.push_back({recipient, std::move(envelope), false});
    }
    // Catches what was not checked above, such as a recipient that is not enabled or a device
    // listed twice, before a file is written.
    job.validate();
    files_.write(job, name);
    deduplicator = std::move(working);
    return job;
}

}  // namespace tovrelin::terminal
