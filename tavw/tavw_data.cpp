#include "tavw_data.h"

#include <cstring>

namespace tavw {

datarep_t* datarep_t::make(bool atomic, kind_t kind, uint64_t time, uint32_t length,
                           size_t payload) TAVC_REALTIME {
    void* block = tavc::nb_malloc(2, sizeof(datarep_t) + payload);
    auto* rep = new (block) datarep_t{1, atomic, kind, length, time};
    return rep;
}

data_nb_t makeblob_nb_ex(unsigned, unsigned long long time, unsigned length,
                         unsigned char** bytes) TAVC_REALTIME {
    datarep_t* rep = datarep_t::make(false, kind_t::blob, time, length, length);
    if (bytes)
        *bytes = rep->bytes();
    return data_nb_t::from_given(rep);
}

data_t makeblob_ex(unsigned, unsigned long long time, unsigned length,
                   unsigned char** bytes) TAVC_REALTIME {
    datarep_t* rep = datarep_t::make(true, kind_t::blob, time, length, length);
    if (bytes)
        *bytes = rep->bytes();
    return data_t::from_given(rep);
}

data_t makepath(const char* dotted) TAVC_REALTIME {
    if (!dotted || !*dotted)
        return data_t();
    uint32_t parts[max_path_parts];
    uint32_t count = 0;
    uint64_t value = 0;
    bool digit = false;
    for (const char* p = dotted;; ++p) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + uint64_t(*p - '0');
            if (value > 0xffffffffu)
                return data_t();
            digit = true;
        } else if (*p == '.' || *p == 0) {
            if (!digit || count == max_path_parts)
                return data_t();
            parts[count++] = uint32_t(value);
            value = 0;
            digit = false;
            if (*p == 0)
                break;
        } else {
            return data_t();
        }
    }
    datarep_t* rep = datarep_t::make(true, kind_t::path, 0, count, size_t(count) * 4);
    std::memcpy(rep->bytes(), parts, size_t(count) * 4);
    return data_t::from_given(rep);
}

} // namespace tavw
