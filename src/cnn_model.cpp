// The parameter store: the registry of eleven named arrays, their creation
// and release, the text-file loader, the signal-set switch and the reports.
#include "cnn_model.h"


#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry_reader.h"
#include "huge_pages.h"
#include "console_text.h"
#include "fp_rules.h"

namespace pdcnn {

Model conv1_bias, conv1_weight, conv2_bias, conv2_weight, conv3_bias, conv3_weight;
Model fc1_bias, fc1_weight, fc2_bias, fc2_weight, data;

namespace {

// ---------------------------------------------------------------------------
// The registry table: every record's name, capacity and shape, in registry
// order. Lookups compare against these names, so they work before
// model_init has named the records.

struct Entry {
    Model* record;
    const char* name;
    uint32_t maxlength;  // floats
    uint8_t channel;
    uint8_t num_kernels;
};

// The ten network records take their names and shapes from the tensor
// table, in its order; the signal record comes last.
constexpr Entry tensor_entry(Model* record, TensorId id) {
    return {record, kTensors[id].name, kTensors[id].count(), kTensors[id].channels(), kTensors[id].kernels()};
}

const Entry kRegistry[] = {
    tensor_entry(&conv1_bias, kConv1Bias),     tensor_entry(&conv1_weight, kConv1Weight),
    tensor_entry(&conv2_bias, kConv2Bias),     tensor_entry(&conv2_weight, kConv2Weight),
    tensor_entry(&conv3_bias, kConv3Bias),     tensor_entry(&conv3_weight, kConv3Weight),
    tensor_entry(&fc1_bias, kFc1Bias),         tensor_entry(&fc1_weight, kFc1Weight),
    tensor_entry(&fc2_bias, kFc2Bias),         tensor_entry(&fc2_weight, kFc2Weight),
    {&data, "data", kSignalLength, 0, 0},
};
constexpr int kRecords = sizeof kRegistry / sizeof kRegistry[0];
constexpr int kNetworkRecords = kRecords - 1;  // all but data
static_assert(kRecords == kTensorCount + 1, "ten network tensors and the signal");

// The name of the signal set held by data. The store keeps its own copy, so
// a caller's temporary string can never leave data.dname dangling.
std::string g_set_name;

const Entry* find_entry(const char* model_name) {
    for (const Entry& e : kRegistry)
        if (std::strcmp(model_name, e.name) == 0) return &e;
    return nullptr;
}

bool is_all(const char* model_name) { return std::strcmp(model_name, "all") == 0; }

// ---------------------------------------------------------------------------
// Arrays
//
// The loader touches every page of an array, and the big ones (fc1_weight
// and data, 2 MiB or more) would cost thousands of page faults: they get
// huge pages. A fresh mapping reads as zeros, so every array starts
// zero-filled either way.

bool is_big(uint32_t count) { return size_t{count} * sizeof(float) >= kHugePage; }

float* create_array(uint32_t count) {
    if (is_big(count)) return static_cast<float*>(map_huge(size_t{count} * sizeof(float)));
    return static_cast<float*>(std::calloc(count, sizeof(float)));
}

void release_array(float* array, uint32_t count) {
    if (is_big(count))
        unmap_huge(array, size_t{count} * sizeof(float));
    else
        std::free(array);
}

// ---------------------------------------------------------------------------
// Files

// Standard output is flushed first, so that a terminal shows the lines in
// the order the program wrote them.
void print_error_line(uint32_t line, const char* entry) {
    std::fflush(stdout);
    std::fprintf(stderr, text::kBadEntry, static_cast<int>(line), entry);
}

std::string parameter_path(const char* name) { return std::string("./dataset/") + name + ".txt"; }
std::string signal_path(const char* set) { return std::string("./dataset/_data/") + set + ".txt"; }

bool can_open(const char* path) {
    FILE* f = open_for_reading(path);
    if (f) std::fclose(f);
    return f != nullptr;
}

// ---------------------------------------------------------------------------
// Progress bars for the large records: eleven bars, 0% to 100% in steps of
// ten, the first after the first stored value.

constexpr uint32_t kBarMinLength = 73728;
constexpr int kBarWidth = 50;

struct Progress {
    uint8_t times = 0;  // bars drawn below 100%
    int32_t percent = 0;
};

void draw_bar(int32_t percent) {
    char bar[kBarWidth + 1];
    for (int j = 0; j < kBarWidth; ++j) bar[j] = j < percent / 2 ? '=' : ' ';
    bar[kBarWidth] = '\0';
    std::printf("\r\n[%s] %d%%", bar, percent);
}

void progress_step(Progress& p, uint32_t stored, uint32_t maxlength) {
    uint32_t step = maxlength / 10;
    if (stored < step * p.times) return;
    if (stored < maxlength) {
        p.percent = p.times == 0 ? 0 : p.percent + 10;
        ++p.times;
    } else {
        p.percent = 100;
    }
    draw_bar(p.percent);
}

// The bars that progress_step draws as the stored count goes from `from`
// to `to` one by one: it draws whenever the count reaches step * times.
void draw_bars_between(Progress& p, uint32_t from, uint32_t to, uint32_t maxlength) {
    while (from < to) {
        const uint32_t next = std::max(from + 1, maxlength / 10 * p.times);
        if (next > to) return;
        progress_step(p, next, maxlength);
        from = next;
    }
}

// What the console shows while a record loads: an error line for each bad
// entry and, for the large records, the bars.
struct LoadConsole {
    uint32_t maxlength;
    Progress progress;
};

void echo_bad_entry(void*, uint32_t line, const char* text) { print_error_line(line, text); }

void echo_progress(void* context, uint32_t from, uint32_t to) {
    LoadConsole& c = *static_cast<LoadConsole*>(context);
    draw_bars_between(c.progress, from, to, c.maxlength);
}

uint8_t write_all(bool scalar_twins) {
    for (int i = 0; i < kNetworkRecords; ++i) model_write(kRegistry[i].name, scalar_twins);
    model_info("all");
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry

void model_init() {
    for (const Entry& e : kRegistry) {
        Model& m = *e.record;
        m.name = e.name;
        m.array = modelmym_init(e.name);
        m.maxlength = e.maxlength;
        m.channel = e.channel;
        m.num_kernels = e.num_kernels;
    }
    g_set_name = "data";
    data.dname = g_set_name.c_str();
}

Model* model(const char* model_name) {
    const Entry* e = find_entry(model_name);
    return e ? e->record : nullptr;
}

Network store_network() {
    std::array<const float*, kTensorCount> arrays;
    for (size_t i = 0; i < kTensorCount; i++) arrays[i] = kRegistry[i].record->array;
    return Network::borrow(arrays);
}

const Model* first_record_without_array() {
    for (const Entry& e : kRegistry)
        if (e.record->array == nullptr) return e.record;
    return nullptr;
}

// Arrays are zero-filled, so entries that no load wrote hold 0, never heap
// garbage. Their size comes from the table, not from the record.
float* modelmym_init(const char* model_name) {
    const Entry* e = find_entry(model_name);
    if (e && !e->record->array) {
        e->record->array = create_array(e->maxlength);
        return e->record->array;
    }
    if (is_all(model_name)) {
        for (const Entry& r : kRegistry)
            if (!r.record->array) r.record->array = create_array(r.maxlength);
    }
    return nullptr;
}

uint8_t modelmym_free(const char* model_name) {
    const Entry* e = find_entry(model_name);
    if (e && e->record->array) {
        release_array(e->record->array, e->maxlength);
        e->record->array = nullptr;
        e->record->realength = 0;
        return 1;
    }
    if (is_all(model_name)) {
        for (const Entry& r : kRegistry) modelmym_free(r.name);
        return 2;
    }
    return 0;
}

uint8_t model_info(const char* model_name) {
    if (is_all(model_name)) {
        for (const Entry& r : kRegistry) model_info(r.name);
        return 1;
    }
    const Model* m = model(model_name);
    if (!m) return 0;
    std::printf("\r\nmodel.name is: %s\r\n", m->name);
    // Only the low 32 bits of the address are shown.
    std::printf("model.array.address is: 0X%X\r\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(m->array)));
    std::printf("model.maxlength is: %d\r\n", static_cast<int>(m->maxlength));
    std::printf("model.realength is: %d\r\n", static_cast<int>(m->realength));
    return 1;
}

// ---------------------------------------------------------------------------
// Loading

uint8_t model_write(const char* model_name, bool scalar_twins) {
    if (is_all(model_name)) return write_all(scalar_twins);

    Model* _model = model(model_name);

    // Any name outside the registry, and "data", names a signal set.
    if (!_model || std::strcmp(model_name, "data") == 0) {
        if (!can_open(signal_path(model_name).c_str())) {
            std::printf(text::kInvalidName);
            return 199;
        }
        _model = &data;
        std::string copy(model_name);  // model_name may be data.dname itself
        g_set_name.swap(copy);
        data.dname = g_set_name.c_str();
    }

    if (!_model->dname) {
        std::string path = parameter_path(_model->name);
        if (!can_open(path.c_str())) {
            std::printf(text::kNotPreset, path.c_str());
            return 4;
        }
    }

    if (!_model->array && !modelmym_init(_model->name)) {
        std::printf(text::kNoArray, _model->name);
        return 200;
    }

    const char* shown = _model->dname ? _model->dname : _model->name;
    std::string path = _model->dname ? signal_path(_model->dname) : parameter_path(_model->name);
    FILE* f = open_for_reading(path.c_str());
    if (!f) {
        std::printf(text::kCannotOpen, shown);
        return 199;
    }

    std::printf(text::kLoadName, _model->name);
    if (_model->dname) std::printf(text::kLoadSignalSet, _model->dname);
    std::printf(text::kLoadCapacity, static_cast<int>(_model->maxlength));
    std::printf(text::kLoadStored, static_cast<int>(_model->realength));
    std::printf(text::kLoading, shown);

    // A load writes from index 0, so the live count restarts with it and
    // never exceeds the capacity.
    _model->realength = 0;
    LoadConsole console{_model->maxlength, {}};
    LoadEcho echo;
    echo.context = &console;
    echo.bad_entry = echo_bad_entry;
    if (_model->maxlength >= kBarMinLength) echo.progress = echo_progress;
    const LoadCounts counts = scalar_twins ? load_values_scalar(f, _model->array, _model->maxlength, &echo)
                                           : load_values(f, _model->array, _model->maxlength, &echo);
    _model->realength = counts.values;
    std::fclose(f);

    std::printf(text::kLoaded, shown, static_cast<int>(_model->realength));
    return 0;
}

uint8_t model_switchdata(const char* data_name, bool scalar_twins) {
    if (data.array) modelmym_free("data");

    // The path buffer is an exact fit: "./dataset/_data/" + name + ".txt" + NUL.
    std::vector<char> _path(std::strlen(data_name) + 21);
    std::snprintf(_path.data(), _path.size(), "./dataset/_data/%s.txt", data_name);
    if (!can_open(_path.data())) {
        std::printf(text::kSignalSetMissing, data_name);
        return 0;
    }

    if (model_write(data_name, scalar_twins) != 0) {
        std::printf(text::kSwitchFailed, data_name);
        return 0;
    }

    std::printf(text::kSwitched, data_name);
    std::printf(text::kSwitchPaths,
                static_cast<int>(std::strlen(data_name)), static_cast<int>(_path.size()), _path.data());
    return 1;
}

// ---------------------------------------------------------------------------
// Dump

uint8_t model_read(const char* model_name, uint32_t start, uint32_t end, uint32_t gap) {
    if (is_all(model_name)) {
        for (const Entry& r : kRegistry) model_read(r.name, start, end, gap);
        return 0;
    }
    const Model* _model = model(model_name);
    if (!_model || end == 0 || _model->realength < start || _model->realength < end) return 0;
    // A stride of 0 or a reversed range would never end; refuse them too.
    if (gap == 0 || start > end) return 0;

    const uint32_t d = end - start;
    const uint32_t limit = d % gap == 0 ? d + 1 : d + 2;
    for (uint32_t i = 0; i < limit; i += gap) {
        uint32_t j = start + i;
        if (j >= _model->realength) j = _model->realength - 1;
        std::printf("\r\n%s_floatArray[%d]: %f", _model->name, static_cast<int>(j),
                    static_cast<double>(_model->array[j]));
    }
    std::printf("\r\n");
    return 1;
}

}  // namespace pdcnn
