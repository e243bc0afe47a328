/*
 * Generates the blocks of events and audio samples that a module is fed, and the list of sample
 * rates and block lengths to feed them at. The constructor works out a range, a default and round
 * values for the input pins; next() then sends the start state, after it the round values, and
 * from then on random events. Each block's events are sorted and linked, and its audio samples
 * follow the same changes. A source draws from one seeded generator, so adding or moving a draw
 * changes everything a seed produces after it.
 */
#include "validate/block_source.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace mphost::validate {
namespace {

// The declared range of a pin, or one that fits its kind when it declares none.
std::pair<double, double> rangeOf(const PinDescription& pin) {
    // An empty text means the pin declares no such bound.
    const auto number = [](const std::string& text, double otherwise) {
        return text.empty() ? otherwise : std::strtod(text.c_str(), nullptr);
    };
    // Comes first, so bounds declared on a bool pin are not looked at.
    if (pin.datatype == "bool") return {0.0, 1.0};
    if (pin.datatype == "int" && !pin.items.empty()) {
        // The items are numbered from 0, so the commas give the last index: "a,b,c" has two and
        // the range 0 to 2. Declared bounds still come first.
        const double last = double(std::count(pin.items.begin(), pin.items.end(), ','));
        return {number(pin.minimum, 0.0), number(pin.maximum, last)};
    }
    if (pin.datatype == "int") return {number(pin.minimum, -4.0), number(pin.maximum, 16.0)};
    return {number(pin.minimum, -1.0), number(pin.maximum, 1.0)};
}

// The values of a control input where a module's arithmetic is most likely to meet a special
// case, in the order they are tried: the bounds and the default, 0 and +-1, the halves,
// quarters and tenths of the range and of 1, and the neighbours of each bound, inside the range
// and, for wild stimulus, outside it. Each value within the range once.
std::vector<double> roundValues(const PinDescription& pin, double low, double high, double initial,
                                Stimulus stimulus) {
    // A bool pin counts as an integer here, as its round values are sent as 32-bit integers.
    const bool integer = pin.datatype != "float";
    // As the pin's type holds them: a float bound such as 0.3 lies a little above or below.
    const auto held = [integer](double value) {
        // The clamp comes before the cast, which is undefined for a double outside the range of
        // int32_t.
        return integer ? double(int32_t(std::clamp(value, double(INT32_MIN), double(INT32_MAX))))
                       : double(float(value));
    };
    low = held(low);
    high = held(high);
    // For an integer range 0 to 10 with default 0 the result is 0, 10, 1, 5, 3, 8, 2, 4, 6, 7, 9:
    // 2.5 and 7.5 round to 3 and 8, and repeats fall away. Wild stimulus adds -1 right after 1, as
    // it is also the lower neighbour, and 11 at the end.
    std::vector<double> candidates = {low, high, initial, 0.0, 1.0, -1.0};
    for (double parts : {2.0, 4.0, 10.0})
        for (double k = 1.0; k < parts; ++k)
            for (double value : {low + (high - low) * k / parts, k / parts, -k / parts})
                candidates.push_back(integer ? std::round(value) : value);
    // For a float pin the neighbour is the next value a float can hold; one step of a double would
    // vanish when the value is sent.
    const double below = integer ? low - 1.0 : double(std::nextafter(float(low), -INFINITY));
    const double above = integer ? high + 1.0 : double(std::nextafter(float(high), INFINITY));
    const double inside[] = {integer ? low + 1.0 : double(std::nextafter(float(low), INFINITY)),
                             integer ? high - 1.0 : double(std::nextafter(float(high), -INFINITY))};
    candidates.insert(candidates.end(), std::begin(inside), std::end(inside));
    const bool wild = stimulus == Stimulus::Wild;
    if (wild) candidates.insert(candidates.end(), {below, above});
    std::vector<double> values;
    for (double candidate : candidates) {
        // Converted before the comparison, so that two candidates the pin holds as the same value
        // count as one.
        const double value = held(candidate);
        const bool within = value >= low && value <= high;
        // Only the direct outer neighbours pass from outside the range; a default or a fraction
        // beyond the bounds is dropped. At INT32_MAX the neighbour is clamped back to the bound
        // and falls away as a repeat.
        const bool bound = value == below || value == above;
        if ((within || (wild && bound)) &&
            std::find(values.begin(), values.end(), value) == values.end())
            values.push_back(value);
    }
    return values;
}

std::vector<uint8_t> bytesOf(const void* value, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(value);
    return std::vector<uint8_t>(bytes, bytes + size);
}

} // namespace

BlockSource::BlockSource(const PluginDescription& plugin, Stimulus stimulus, uint64_t seed,
                         int32_t blockLength)
    : stimulus(stimulus), random(seed), blockLength(blockLength) {
    for (const PinDescription& pin : plugin.audioPins) {
        // Output pins count too, so that ids above this one belong to no pin in the list.
        highestId = std::max(highestId, pin.id);
        if (!isInput(pin)) continue;
        const auto [low, high] = rangeOf(pin);
        Input input;
        // Points into the description, which must therefore outlive this source.
        input.pin = &pin;
        input.low = low;
        input.high = high;
        // Without a default, the value nearest to 0 within the range: 5 for a range of 5 to 10.
        // "true" needs its own case because strtod reads it as 0, which is right for "false".
        const double initial =
            pin.defaultValue.empty()
                ? std::clamp(0.0, low, high)
                : (pin.defaultValue == "true" ? 1.0
                                              : std::strtod(pin.defaultValue.c_str(), nullptr));
        input.constant = float(initial);
        if (!isAudio(pin)) input.roundValues = roundValues(pin, low, high, initial, stimulus);
        inputs.push_back(input);
    }
}

float BlockSource::sample(const Input& input) {
    const double spread = input.high - input.low;
    // About one wild sample in twenty is drawn around the upper bound: for a range of -1 to 1,
    // draws of 0 and 1 would give -3 and 5.
    if (stimulus == Stimulus::Wild && random.chance(0.05))
        return float(input.high + spread * (random.unit() * 4.0 - 2.0));
    return float(input.low + spread * random.unit());
}

// The event's next pointer stays null until link() runs on the finished list. Payloads behind
// e.data belong to this source and last until the following next().
void BlockSource::addEvent(int32_t time, int32_t type, int32_t pinId,
                           std::vector<uint8_t> payload) {
    gmpi::HostEvent e{};
    e.time = time;
    e.type = type;
    e.pinId = pinId;
    e.size = int32_t(payload.size());
    // Payloads above 8 bytes have to go through the pointer; wild stimulus sends some short ones
    // that way too, so a module cannot take the place from anything but the event itself.
    const bool throughData =
        payload.size() > 8 || (stimulus == Stimulus::Wild && random.chance(0.2));
    if (throughData) {
        // A module that reads the inline bytes of such an event gets this pattern instead of the
        // value.
        std::fill(std::begin(e.inlinePayload), std::end(e.inlinePayload), uint8_t(0xA5));
        payloads.push_back(std::move(payload));
        e.data = payloads.back().data();
    } else {
        std::copy(payload.begin(), payload.end(), e.inlinePayload);
    }
    block.events.push_back(e);
}

void BlockSource::addInputEvent(Input& input, int32_t time) {
    const PinDescription& pin = *input.pin;
    const bool wild = stimulus == Stimulus::Wild;
    if (isAudio(pin)) {
        // A streaming input gets a stop, an idle one mostly a start. The streaming flag changes
        // only when next() renders the samples, so several events in one block all go by the state
        // before that block.
        if (!input.streaming && random.chance(0.7)) {
            addEvent(time, gmpi::StreamStart, pin.id, {});
        } else {
            addEvent(time, gmpi::StreamStop, pin.id, {});
        }
        return;
    }
    std::vector<uint8_t> payload;
    const double spread = input.high - input.low;
    const bool beyond = wild && random.chance(0.2);
    const bool roundValue = input.nextRound < input.roundValues.size(); // sent whole
    if (roundValue) {
        // Each round value is used once; when the list is used up the input turns to random
        // values.
        const double chosen = input.roundValues[input.nextRound++];
        const float asFloat = float(chosen);
        const int32_t asInteger = int32_t(chosen);
        payload = pin.datatype == "float" ? bytesOf(&asFloat, 4) : bytesOf(&asInteger, 4);
    } else if (pin.datatype == "float") {
        // Beyond the range means up to four spreads either side of the upper bound: -3 to 5 for a
        // range of 0 to 1.
        const float value = float(beyond ? input.high + spread * (random.unit() * 8.0 - 4.0)
                                         : input.low + spread * random.unit());
        payload = bytesOf(&value, 4);
    } else if (pin.datatype == "int") {
        const int32_t value = beyond ? random.between(-100000, 100000)
                                     : random.between(int32_t(input.low), int32_t(input.high));
        payload = bytesOf(&value, 4);
    } else {
        const int32_t value = random.between(0, 1);
        // Sent in four bytes or in one, so a module has to go by the event's size.
        payload = bytesOf(&value, random.chance(0.5) ? 4 : 1);
    }
    // Spoils the size of some wild payloads: cut short, or filled up with one random byte
    // repeated. Round values are spared, as each of them comes only once.
    if (wild && !roundValue && random.chance(0.1)) {
        const int sizes[] = {0, 1, 2, 3, 5, 7, 9, 12};
        payload.resize(size_t(sizes[random.between(0, 7)]), uint8_t(random.next()));
    }
    // Kept as sent, spoilt size included, for repeatAnInput().
    input.value = payload;
    addEvent(time, gmpi::PinValue, pin.id, std::move(payload));
}

// Returns the same Block object every time: the next call overwrites its events and samples.
const Block& BlockSource::next() {
    block.events.clear();
    payloads.clear();
    payloads.reserve(64);
    const bool wild = stimulus == Stimulus::Wild;
    block.count = blockLength;
    // The first block keeps its full length; later wild ones may be shorter, down to no samples at
    // all.
    if (wild && !first && random.chance(0.2)) block.count = random.between(0, blockLength);
    const int32_t count = block.count;

    // Audio input changes, applied to the samples from their times on.
    struct Change {
        int32_t time;
        Input* input;
        int32_t type;
        float constant;
    };
    std::vector<Change> changes;
    const auto addFor = [&](Input& input, int32_t time) {
        addInputEvent(input, time);
        // Read at once, while the new event is still the last one; sorting moves it later. The
        // change's value matters only while the input is not streaming.
        const gmpi::HostEvent& e = block.events.back();
        if (isAudio(*input.pin)) changes.push_back({time, &input, e.type, sample(input)});
    };

    if (first) {
        first = false;
        // The start comes before any pin's state, and the stable sort below keeps it there, as
        // everything in this block has time 0.
        addEvent(0, gmpi::GraphStart, -1, {});
        for (Input& input : inputs) {
            if (isAudio(*input.pin)) {
                addEvent(0, gmpi::StreamStop, input.pin->id, {});
                // Holds the default as the input's constant level until its first random change.
                changes.push_back({0, &input, gmpi::StreamStop, input.constant});
            } else {
                const PinDescription& pin = *input.pin;
                const int32_t integer = int32_t(input.constant);
                input.value =
                    pin.datatype == "float" ? bytesOf(&input.constant, 4) : bytesOf(&integer, 4);
                addEvent(0, gmpi::PinValue, pin.id, input.value);
            }
        }
    } else if (std::any_of(inputs.begin(), inputs.end(), [](const Input& input) {
                   return input.nextRound < input.roundValues.size();
               })) {
        // One round value per input and block, so the longest list decides how many blocks this
        // phase takes: 11 values, 11 blocks. Random events wait until then, and audio inputs,
        // which have no round values, keep their default.
        for (Input& input : inputs)
            if (input.nextRound < input.roundValues.size())
                addInputEvent(input, count > 0 ? random.between(0, count - 1) : 0);
    } else if (!inputs.empty() && random.chance(wild ? 0.7 : 0.3)) {
        const int32_t events = random.between(1, wild ? 6 : 2);
        int32_t time = 0;
        for (int32_t i = 0; i < events; ++i) {
            if (!(i > 0 && random.chance(0.1))) // else at the time of the one before
                time = count > 0 ? random.between(0, count - 1) : 0;
            // A few wild events come at the block's end or just after it.
            if (wild && random.chance(0.1)) time = count + random.between(0, 3);
            // Far beyond the end, where a distance in 32 bits overflows.
            if (wild && random.chance(0.01)) time = INT32_MAX - random.between(0, 3);
            // Seventeen wild events in twenty are ordinary input changes; the other three kinds
            // leave the inputs' remembered values and samples as they are.
            const int kind = wild ? random.between(0, 19) : 0;
            if (kind == 1) {
                const int32_t unknownPins[] = {-1, highestId + 1, highestId + 7, 1000};
                addEvent(time, gmpi::PinValue, unknownPins[random.between(0, 3)],
                         std::vector<uint8_t>(4, uint8_t(random.next())));
            } else if (kind == 2) {
                const int32_t unknownTypes[] = {0, 99, 105, -1};
                addEvent(time, unknownTypes[random.between(0, 3)],
                         inputs[size_t(random.between(0, int32_t(inputs.size()) - 1))].pin->id, {});
            } else if (kind == 3) {
                addEvent(time, gmpi::PinMessage,
                         inputs[size_t(random.between(0, int32_t(inputs.size()) - 1))].pin->id,
                         std::vector<uint8_t>(size_t(random.between(0, 12)), uint8_t(0x5A)));
            } else {
                addFor(inputs[size_t(random.between(0, int32_t(inputs.size()) - 1))], time);
            }
        }
    }

    // Events in time order, as a host lists them; changes likewise.
    std::vector<size_t> order(block.events.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Stable, so that events at the same time keep the order they were made in; of two changes to
    // one pin the later one wins here and in the samples alike.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return block.events[a].time < block.events[b].time;
    });
    std::vector<gmpi::HostEvent> sorted;
    for (size_t i : order)
        sorted.push_back(block.events[i]);
    block.events = std::move(sorted);
    // Only now, because the next pointers lead into block.events and any later move of the events
    // would leave them dangling.
    link();
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.time < b.time; });

    // Each audio input's samples, its changes taking effect at their times; those at and
    // beyond the block's end hold from the next block on.
    for (Input& input : inputs) {
        if (!isAudio(*input.pin)) continue;
        std::vector<float>& samples = block.inputs[input.pin->id];
        samples.resize(size_t(count));
        size_t next = 0;
        // Every audio input walks the shared list with its own position and takes only its own
        // changes. With four samples and a change at time 2, samples 0 and 1 keep the old level
        // and 2 and 3 have the new one.
        const auto applyUpTo = [&](int64_t time) {
            for (; next < changes.size() && changes[next].time <= time; ++next)
                if (changes[next].input == &input) {
                    input.streaming = changes[next].type == gmpi::StreamStart;
                    input.constant = changes[next].constant;
                }
        };
        for (int32_t k = 0; k < count; ++k) {
            applyUpTo(k);
            samples[size_t(k)] = input.streaming ? sample(input) : input.constant;
        }
        // Takes in what is left, also for an empty block, where the loop above does not run.
        applyUpTo(INT64_MAX);
    }
    return block;
}

void BlockSource::link() {
    for (size_t i = 0; i < block.events.size(); ++i)
        block.events[i].next = i + 1 < block.events.size() ? &block.events[i + 1] : nullptr;
}

// Puts an event at time 0 in front of the block that tells the first input again what this source
// last recorded for it; a source without inputs does nothing.
void BlockSource::repeatAnInput() {
    if (inputs.empty()) return;
    const Input& input = inputs.front();
    gmpi::HostEvent e{};
    e.pinId = input.pin->id;
    if (isAudio(*input.pin)) {
        e.type = input.streaming ? gmpi::StreamStart : gmpi::StreamStop;
    } else {
        e.type = gmpi::PinValue;
        e.size = int32_t(input.value.size());
        if (input.value.size() <= 8)
            std::copy(input.value.begin(), input.value.end(), e.inlinePayload);
        else
            e.data = const_cast<uint8_t*>(input.value.data());
    }
    block.events.insert(block.events.begin(), e);
    // The insertion moved every event, so the old next pointers no longer hold.
    link();
}

// Gives 110 sessions: ten rates, each with the ten fixed lengths and one drawn for that rate. The
// same seed gives the same list.
std::vector<Session> sessions(double seconds, uint64_t seed) {
    const float rates[] = {8000.0f,  11025.0f, 22050.0f,  44100.0f,  48000.0f,
                           88200.0f, 96000.0f, 192000.0f, 768000.0f, 1234.5678f};
    std::vector<int32_t> lengths = {1, 2, 3, 17, 31, 32, 64, 1000, 4096, 16384};
    // The constant sets this sequence apart from one that a Random makes from the plain seed.
    Random random(seed ^ 0x5E55107u);
    std::vector<Session> result;
    for (float rate : rates) {
        lengths.push_back(random.between(4, 5000));
        // Shares a rate's audio evenly among its eleven lengths. One second at 44100 is about 4009
        // samples each: 63 blocks of 64, while length 1 is held to 1000 blocks and 16384 raised to
        // 2. The limits can thus make a rate's audio longer or shorter than asked.
        const double samplesEach = seconds * double(rate) / double(lengths.size());
        // At least two blocks, for what carries over from one to the next; at most 1,000, so
        // that the shortest blocks do not take all the time.
        for (int32_t length : lengths)
            result.push_back(
                {rate, length,
                 std::clamp<int64_t>(int64_t(std::ceil(samplesEach / length)), 2, 1000)});
        // Takes the drawn length out again, so the next rate starts from the ten fixed ones.
        lengths.pop_back();
    }
    return result;
}

} // namespace mphost::validate
