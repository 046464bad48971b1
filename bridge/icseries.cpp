/*
 * Keeps a controller model in a private record and recognises a device by its identification
 * values. The accessors forward to that record, whose series part answers the property queries.
 * find_model walks the model table and overwrites the whole value, so earlier contents are lost
 * even when nothing matches.
 */
#include "bridge/icseries.h"

#include "bridge/icseries_p.h"

#include <utility>

ICSeries::ICSeries() : d(std::make_unique<ICSeries_p>()) {}

ICSeries::ICSeries(std::uint8_t series_code, std::uint16_t model_id, std::string model_name,
                   std::string interface_name, IdMap ids)
    : d(std::make_unique<ICSeries_p>())
{
    d->series = ICSeriesCode(series_code);
    d->model_id = model_id;
    d->model_name = std::move(model_name);
    d->interface_name = std::move(interface_name);
    d->ids = std::move(ids);
}

ICSeries::ICSeries(const ICSeries &other) : d(std::make_unique<ICSeries_p>(*other.d)) {}

ICSeries &ICSeries::operator=(const ICSeries &other)
{
    // Assigns into the existing record instead of replacing it, so a reference obtained from
    // id_map() stays valid but shows the new values.
    if (this != &other)
        *d = *other.d;
    return *this;
}

ICSeries::~ICSeries() = default;

std::uint8_t ICSeries::series_code() const
{
    return d->series.code();
}
int ICSeries::series_class() const
{
    return d->series.series_class();
}
std::uint32_t ICSeries::property(int key) const
{
    return d->series.property(key);
}
std::uint16_t ICSeries::model_id() const
{
    return d->model_id;
}
std::string ICSeries::model_name() const
{
    return d->model_name;
}
std::string ICSeries::interface_name() const
{
    return d->interface_name;
}
const ICSeries::IdMap &ICSeries::id_map() const
{
    return d->ids;
}

bool ICSeries::find_model(const IdMap &device_ids)
{
    auto value_of = [](const IdMap &m, int key, std::uint32_t *v) {
        auto it = m.find(key);
        if (it == m.end())
            return false;
        *v = it->second;
        return true;
    };
    for (const ICSeries &row : model_table()) {
        const IdMap &need = row.id_map();
        // A map with fewer entries than the row cannot hold all the keys the row needs.
        if (device_ids.size() < need.size())
            continue;
        bool match = true;
        for (const auto &kv : need) {
            std::uint32_t have = 0;
            // A missing key counts as a mismatch. Keys the row does not name are not looked at, so
            // extra device values do no harm.
            if (!value_of(device_ids, kv.first, &have) || have != kv.second) {
                match = false;
                break;
            }
        }
        if (match) {
            *this = row;
            return true;
        }
    }
    *this = ICSeries();
    return false;
}
