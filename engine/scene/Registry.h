#pragma once
// The engine's entity-component registry.
//
// Entities are 32-bit handles: the low 20 bits are an index, the high 12 bits a version that
// advances every time an index is released, so a stale handle never matches a recycled one. The
// handle with all 20 index bits set is null; -1 (all 32 bits) therefore counts as null too.
//
// Each component type has one storage, made on first use: a paged sparse set (index -> slot) in
// front of a packed array of entities and a paged array of components. New components go to the
// end; removing one moves the last component into the freed slot. Component references stay
// valid while other components of the same type are added (pages never move), and until that
// component, or the last one of its storage, is removed.
//
// Storages and views are visited from the last packed slot to the first. Removing the component
// (or destroying the entity) being visited is allowed during a visit; other removals never crash
// a visit but may make it skip entities that moved. Components added during a visit are not
// visited.
//
// Every storage has construction, update and destruction signals. Construction fires after the
// component is in place, update after it was replaced or patched, destruction before it goes.
// Listeners take (Registry&, entity).
//
// The names follow the usual ECS vocabulary (create, destroy, valid, emplace, emplace_or_replace,
// replace, patch, remove, get, try_get, all_of, any_of, view, on_construct, ...), and the
// `entt` namespace (scene/Entity.h) gives the handle type and the null handle under their
// familiar names.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "scene/Entity.h"

namespace entt {

template <typename... T> struct exclude_t {};
template <typename... T> inline constexpr exclude_t<T...> exclude{};

} // namespace entt

namespace kx {

class Registry;

namespace registry_detail {

// One sequential index per component type, shared by every registry of the process.
inline std::uint32_t NextTypeIndex() noexcept {
    static std::uint32_t counter = 0;
    return counter++;
}
template <typename T> std::uint32_t TypeIndex() noexcept {
    static const std::uint32_t index = NextTypeIndex();
    return index;
}

template <typename T> constexpr std::string_view TypeName() noexcept {
    std::string_view f = __PRETTY_FUNCTION__;
    const auto start = f.find("T = ") + 4;
    const auto end = f.find_first_of(";]", start);
    return f.substr(start, end - start);
}

// 32-bit FNV-1a of the type's name.
template <typename T> constexpr std::uint32_t TypeHash() noexcept {
    std::uint32_t h = 2166136261u;
    for (char c : TypeName<T>()) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 16777619u;
    }
    return h;
}

} // namespace registry_detail

// A list of listeners of one signal.
class Signal {
public:
    using Thunk = void (*)(void* instance, Registry&, entt::entity);

    void Fire(Registry& registry, entt::entity e) {
        // By index: a listener may connect others while the signal fires.
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            Call c = calls_[i];
            c.thunk(c.instance, registry, e);
        }
    }
    bool empty() const noexcept { return calls_.empty(); }
    std::size_t size() const noexcept { return calls_.size(); }

private:
    friend class Sink;
    struct Call {
        Thunk thunk;
        void* instance;
        std::uint64_t id;
    };
    std::vector<Call> calls_;
    std::vector<std::shared_ptr<std::function<void(Registry&, entt::entity)>>> functions_;
    std::uint64_t next_id_ = 1;
};

// Connects listeners to a signal. Connecting a function (and instance) that is already connected
// replaces the earlier connection, so each listener is called once per event.
class Sink {
public:
    explicit Sink(Signal& s) noexcept : signal_(&s) {}

    // Member function: void (Type::*)(Registry&, entt::entity).
    template <auto Member, typename Type> void connect(Type& instance) {
        disconnect<Member>(instance);
        signal_->calls_.push_back({&MemberThunk<Member, Type>, &instance, 0});
    }
    template <auto Member, typename Type> void disconnect(Type& instance) {
        Erase(&MemberThunk<Member, Type>, &instance);
    }
    // Free function: void (*)(Registry&, entt::entity).
    template <auto Function> void connect() {
        disconnect<Function>();
        signal_->calls_.push_back({&FreeThunk<Function>, nullptr, 0});
    }
    template <auto Function> void disconnect() { Erase(&FreeThunk<Function>, nullptr); }

    // Any callable; returns an id for disconnect(id).
    std::uint64_t connect(std::function<void(Registry&, entt::entity)> fn) {
        auto holder = std::make_shared<std::function<void(Registry&, entt::entity)>>(std::move(fn));
        const std::uint64_t id = signal_->next_id_++;
        signal_->functions_.push_back(holder);
        signal_->calls_.push_back({&FunctionThunk, holder.get(), id});
        return id;
    }
    void disconnect(std::uint64_t id) {
        for (std::size_t i = 0; i < signal_->calls_.size(); ++i) {
            if (signal_->calls_[i].id == id && id != 0) {
                void* inst = signal_->calls_[i].instance;
                signal_->calls_.erase(signal_->calls_.begin() + static_cast<std::ptrdiff_t>(i));
                std::erase_if(signal_->functions_, [inst](const auto& f) { return f.get() == inst; });
                return;
            }
        }
    }
    std::size_t size() const noexcept { return signal_->size(); }

private:
    template <auto Member, typename Type> static void MemberThunk(void* inst, Registry& r, entt::entity e) {
        (static_cast<Type*>(inst)->*Member)(r, e);
    }
    template <auto Function> static void FreeThunk(void*, Registry& r, entt::entity e) { Function(r, e); }
    static void FunctionThunk(void* inst, Registry& r, entt::entity e) {
        (*static_cast<std::function<void(Registry&, entt::entity)>*>(inst))(r, e);
    }
    void Erase(Signal::Thunk thunk, void* instance) {
        std::erase_if(signal_->calls_,
                      [&](const Signal::Call& c) { return c.thunk == thunk && c.instance == instance; });
    }
    Signal* signal_;
};

// The type-independent part of a component storage: the sparse set and the signals.
class StorageBase {
public:
    static constexpr std::uint32_t npos = 0xFFFFFFFFu;
    static constexpr std::uint32_t kSparsePage = 4096;

    virtual ~StorageBase() = default;
    StorageBase(const StorageBase&) = delete;
    StorageBase& operator=(const StorageBase&) = delete;

    std::size_t size() const noexcept { return packed_.size(); }
    bool empty() const noexcept { return packed_.empty(); }
    // True when this exact handle (index and version) holds a component here.
    bool contains(entt::entity e) const noexcept { return Holds(Entry(e), e); }
    // The component's slot in the packed array; npos when the entity has none.
    std::uint32_t index(entt::entity e) const noexcept {
        const std::uint32_t entry = Entry(e);
        return Holds(entry, e) ? SlotOf(entry) : npos;
    }
    // The packed entities, slot 0 first.
    const entt::entity* data() const noexcept { return packed_.data(); }
    const std::vector<entt::entity>& packed() const noexcept { return packed_; }

    // Visits the packed entities from the last slot to the first.
    class iterator {
    public:
        using value_type = entt::entity;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const std::vector<entt::entity>* p, std::size_t pos) : packed_(p), pos_(pos) {}
        entt::entity operator*() const { return (*packed_)[pos_ - 1]; }
        iterator& operator++() { --pos_; return *this; }
        iterator operator++(int) { iterator t = *this; --pos_; return t; }
        bool operator==(const iterator& o) const { return pos_ == o.pos_; }
    private:
        const std::vector<entt::entity>* packed_ = nullptr;
        std::size_t pos_ = 0;
    };
    iterator begin() const noexcept { return iterator(&packed_, packed_.size()); }
    iterator end() const noexcept { return iterator(&packed_, 0); }

    Sink on_construct() noexcept { return Sink(construct_); }
    Sink on_update() noexcept { return Sink(update_); }
    Sink on_destroy() noexcept { return Sink(destroy_); }

    // Removes the entity's component (destruction signal first); false when it had none.
    virtual bool remove(entt::entity e) = 0;
    // Removes every component, last slot first, each with its destruction signal.
    void clear() {
        while (!packed_.empty()) remove(packed_.back());
    }

    std::uint32_t type_hash() const noexcept { return type_hash_; }
    std::string_view type_name() const noexcept { return type_name_; }

protected:
    StorageBase(Registry* owner, std::uint32_t hash, std::string_view name) noexcept
        : owner_(owner), type_hash_(hash), type_name_(name) {}

    // A sparse entry holds the component's slot in its index bits and the version of the entity
    // that holds it in its version bits, so one read answers both "is it here" and "where"; npos
    // when the index holds nothing. (No entity has the version with all bits set, so a real
    // entry is never npos.)
    static constexpr std::uint32_t kVersionBits = ~entt::entity_mask;
    static bool Holds(std::uint32_t entry, entt::entity e) noexcept {
        return entry != npos && ((entry ^ entt::to_integral(e)) & kVersionBits) == 0;
    }
    static std::uint32_t SlotOf(std::uint32_t entry) noexcept { return entry & entt::entity_mask; }
    static std::uint32_t MakeEntry(entt::entity e, std::size_t slot) noexcept {
        return (entt::to_integral(e) & kVersionBits) | static_cast<std::uint32_t>(slot);
    }
    std::uint32_t Entry(entt::entity e) const noexcept {
        const std::uint32_t idx = entt::to_entity(e);
        const std::uint32_t page = idx / kSparsePage;
        const std::uint32_t* entries = sparse_[page].get();
        return entries ? entries[idx % kSparsePage] : npos;
    }
    // The slot of an entity known to be here.
    std::uint32_t Slot(entt::entity e) const noexcept { return SlotOf(Entry(e)); }
    // The entry of the entity's index, its page made when missing. Pages never move.
    std::uint32_t& EntryFor(entt::entity e) {
        const std::uint32_t idx = entt::to_entity(e);
        const std::uint32_t page = idx / kSparsePage;
        if (!sparse_[page]) {
            sparse_[page] = std::make_unique<std::uint32_t[]>(kSparsePage);
            for (std::uint32_t i = 0; i < kSparsePage; ++i) sparse_[page][i] = npos;
        }
        return sparse_[page][idx % kSparsePage];
    }

    friend class Registry;
    template <typename GetList, typename ExcludeList> friend class View;
    Registry* owner_;
    // Every index has its page here (2^20 indices), so a look-up needs no bounds check.
    std::array<std::unique_ptr<std::uint32_t[]>, (entt::entity_mask + 1) / kSparsePage> sparse_;
    std::vector<entt::entity> packed_;
    Signal construct_, update_, destroy_;
    std::uint32_t type_hash_;
    std::string_view type_name_;
};

template <typename T> class Storage final : public StorageBase {
public:
    static constexpr std::size_t kPage = 1024;
    using value_type = T;

    Storage(Registry* owner)
        : StorageBase(owner, registry_detail::TypeHash<T>(), registry_detail::TypeName<T>()) {}
    ~Storage() override {
        // No signals on destruction of the whole storage.
        for (std::size_t i = 0; i < packed_.size(); ++i) At(i).~T();
        for (T* p : pages_) std::allocator<T>().deallocate(p, kPage);
    }

    T& get(entt::entity e) { return At(Slot(e)); }
    const T& get(entt::entity e) const { return At(Slot(e)); }
    T* try_get(entt::entity e) noexcept {
        const std::uint32_t entry = Entry(e);
        return Holds(entry, e) ? &At(SlotOf(entry)) : nullptr;
    }
    const T* try_get(entt::entity e) const noexcept {
        const std::uint32_t entry = Entry(e);
        return Holds(entry, e) ? &At(SlotOf(entry)) : nullptr;
    }
    // The component in a packed slot.
    T& at_slot(std::size_t slot) { return At(slot); }

    bool remove(entt::entity e) override;

private:
    friend class Registry;
    template <typename GetList, typename ExcludeList> friend class View;
    T& At(std::size_t slot) { return pages_[slot / kPage][slot % kPage]; }
    // The first component of the page that holds `slot`.
    T* PageOf(std::size_t slot) { return pages_[slot / kPage]; }
    const T& At(std::size_t slot) const { return pages_[slot / kPage][slot % kPage]; }

    // Appends e's component; `entry` is e's sparse entry (from EntryFor).
    template <typename... Args> T& Insert(std::uint32_t& entry, entt::entity e, Args&&... args) {
        const std::size_t slot = packed_.size();
        if (slot / kPage >= pages_.size()) pages_.push_back(std::allocator<T>().allocate(kPage));
        T* p = &pages_[slot / kPage][slot % kPage];
        if constexpr (std::is_aggregate_v<T>) {
            ::new (static_cast<void*>(p)) T{std::forward<Args>(args)...};
        } else {
            ::new (static_cast<void*>(p)) T(std::forward<Args>(args)...);
        }
        try {
            packed_.push_back(e);
        } catch (...) {
            p->~T();
            throw;
        }
        entry = MakeEntry(e, slot);
        return *p;
    }

    std::vector<T*> pages_;
};

template <typename... Get> struct get_t {};

template <typename GetList, typename ExcludeList> class View;

// A view over the entities that hold every Get component and no Exclude component. It visits the
// smallest Get storage (chosen when the view is made) from its last slot to its first.
template <typename... Get, typename... Exclude>
class View<get_t<Get...>, entt::exclude_t<Exclude...>> {
    static_assert(sizeof...(Get) > 0, "a view needs at least one component");

public:
    View(Storage<Get>*... get, Storage<Exclude>*... exclude) : get_(get...), exclude_(exclude...) {
        lead_ = std::get<0>(get_);
        ((lead_ = get->size() < lead_->size() ? static_cast<StorageBase*>(get) : lead_), ...);
    }

    bool contains(entt::entity e) const noexcept {
        return (std::get<Storage<Get>*>(get_)->contains(e) && ...) &&
               !(std::get<Storage<Exclude>*>(exclude_)->contains(e) || ...);
    }
    // Upper bound of the visited entities: the lead storage's size.
    std::size_t size_hint() const noexcept { return lead_->size(); }

    template <typename... C> decltype(auto) get(entt::entity e) const {
        if constexpr (sizeof...(C) == 0) {
            return std::forward_as_tuple(std::get<Storage<Get>*>(get_)->get(e)...);
        } else if constexpr (sizeof...(C) == 1) {
            return (std::get<Storage<C>*>(get_)->get(e), ...);
        } else {
            return std::forward_as_tuple(std::get<Storage<C>*>(get_)->get(e)...);
        }
    }

    // Calls f(entity, Get&...) or f(Get&...) for every entity of the view. The lead storage's
    // components are read straight from its packed slots; only the others are looked up.
    template <typename F> void each(F&& f) const {
        EachLedByOneOf(f, std::index_sequence_for<Get...>{});
    }
    class iterator {
    public:
        using value_type = entt::entity;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const View* v, std::size_t pos) : view_(v), pos_(pos) { Settle(); }
        entt::entity operator*() const { return view_->lead_->packed()[pos_ - 1]; }
        iterator& operator++() {
            --pos_;
            Settle();
            return *this;
        }
        iterator operator++(int) { iterator t = *this; ++*this; return t; }
        bool operator==(const iterator& o) const { return pos_ == o.pos_; }
    private:
        void Settle() {
            const auto& packed = view_->lead_->packed();
            if (pos_ > packed.size()) pos_ = packed.size();
            while (pos_ > 0 && !view_->ContainsBesideLead(packed[pos_ - 1])) --pos_;
        }
        const View* view_ = nullptr;
        std::size_t pos_ = 0;
    };
    iterator begin() const { return iterator(this, lead_->size()); }
    iterator end() const { return iterator(this, 0); }

private:
    template <typename F, std::size_t... I> void EachLedByOneOf(F& f, std::index_sequence<I...> all) const {
        (void)((static_cast<const StorageBase*>(std::get<I>(get_)) == lead_ && (EachLedBy<I>(f, all), true)) || ...);
    }

    // Visits the lead storage a page of components at a time, from its last slot to its first.
    template <std::size_t Lead, typename F, std::size_t... I>
    void EachLedBy(F& f, std::index_sequence<I...>) const {
        auto& lead = *std::get<Lead>(get_);
        using LeadStorage = std::remove_reference_t<decltype(lead)>;
        const std::vector<entt::entity>& packed = lead.packed();
        std::size_t size = packed.size();
        std::size_t pos = size;
        while (pos > 0) {
            const std::size_t first = (pos - 1) / LeadStorage::kPage * LeadStorage::kPage;
            auto* page = lead.PageOf(first);
            while (pos > first) {
                --pos;
                const entt::entity e = packed[pos];
                const std::uint32_t entries[] = {EntryOf<I, Lead>(e)...};
                if (!(Holds<I, Lead>(entries[I], e) && ...)) continue;
                if ((std::get<Storage<Exclude>*>(exclude_)->contains(e) || ...)) continue;
                if constexpr (std::is_invocable_v<F&, entt::entity, Get&...>) {
                    f(e, ComponentOf<I, Lead>(entries[I], page, pos - first)...);
                } else {
                    f(ComponentOf<I, Lead>(entries[I], page, pos - first)...);
                }
                if (packed.size() != size) {  // the call added or removed entries
                    size = packed.size();
                    pos = std::min(pos, size);  // below this page's first slot: the next page
                }
            }
        }
    }

    // The sparse entry of a storage beside the lead (the lead needs none).
    template <std::size_t I, std::size_t Lead> std::uint32_t EntryOf(entt::entity e) const noexcept {
        if constexpr (I == Lead) {
            return 0;
        } else {
            return std::get<I>(get_)->Entry(e);
        }
    }
    template <std::size_t I, std::size_t Lead> static bool Holds(std::uint32_t entry, entt::entity e) noexcept {
        if constexpr (I == Lead) {
            return true;
        } else {
            return StorageBase::Holds(entry, e);
        }
    }
    template <std::size_t I, std::size_t Lead, typename LeadT>
    decltype(auto) ComponentOf(std::uint32_t entry, LeadT* page, std::size_t offset) const noexcept {
        if constexpr (I == Lead) {
            return (page[offset]);
        } else {
            return (std::get<I>(get_)->At(StorageBase::SlotOf(entry)));
        }
    }

    // contains() for an entity taken from the lead storage.
    bool ContainsBesideLead(entt::entity e) const noexcept {
        return ((static_cast<const StorageBase*>(std::get<Storage<Get>*>(get_)) == lead_ ||
                 std::get<Storage<Get>*>(get_)->contains(e)) && ...) &&
               !(std::get<Storage<Exclude>*>(exclude_)->contains(e) || ...);
    }

    std::tuple<Storage<Get>*...> get_;
    std::tuple<Storage<Exclude>*...> exclude_;
    StorageBase* lead_ = nullptr;
};

class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    Registry(Registry&& other) noexcept { MoveFrom(other); }
    Registry& operator=(Registry&& other) noexcept {
        if (this != &other) {
            storages_.clear();
            by_type_.clear();
            MoveFrom(other);
        }
        return *this;
    }
    ~Registry() = default;

    // ---- entities

    // A new entity: a released index with its advanced version when one is free, else a new index.
    // Null when all 2^20 - 1 indices are in use.
    entt::entity create() {
        if (in_use_ < entities_.size()) {
            const entt::entity e = entities_[in_use_];
            ++in_use_;
            living_[entt::to_entity(e)] = e;
            return e;
        }
        const auto idx = static_cast<std::uint32_t>(entities_.size());
        if (idx >= entt::entity_mask) return entt::null;
        const entt::entity e = entt::make_entity(idx, 0);
        entities_.push_back(e);
        entity_slot_.push_back(idx);
        living_.push_back(e);
        ++in_use_;
        return e;
    }
    // True when the handle names a living entity (same index and version).
    bool valid(entt::entity e) const noexcept {
        const std::uint32_t idx = entt::to_entity(e);
        return idx < living_.size() && living_[idx] == e;
    }
    // The current handle of an index (the index with its current version).
    entt::entity current(std::uint32_t index) const noexcept {
        return index < entity_slot_.size() ? entities_[entity_slot_[index]] : entt::entity{entt::null};
    }
    // Removes every component of the entity (from the most recently made storage to the first,
    // each with its destruction signal) and releases its index. Does nothing for a dead handle.
    void destroy(entt::entity e) {
        if (!valid(e)) return;
        for (std::size_t i = storages_.size(); i > 0; --i) storages_[i - 1]->remove(e);
        if (valid(e)) Release(e);
    }
    template <typename It> void destroy(It first, It last) {
        for (; first != last; ++first) destroy(*first);
    }
    // Number of living entities.
    std::size_t alive() const noexcept { return in_use_; }
    // Calls f(entity) for every living entity, most recently made slot first.
    template <typename F> void each(F&& f) const {
        for (std::size_t pos = in_use_; pos > 0;) {
            --pos;
            if (pos >= in_use_) { pos = in_use_; continue; }
            f(entities_[pos]);
        }
    }
    // True when the entity holds no component.
    bool orphan(entt::entity e) const {
        for (const auto& s : storages_) if (s->contains(e)) return false;
        return true;
    }

    // Removes every component (storages from the most recently made to the first, each from its
    // last slot to its first, with destruction signals), then releases every entity.
    void clear() {
        for (std::size_t i = storages_.size(); i > 0; --i) storages_[i - 1]->clear();
        for (std::size_t pos = in_use_; pos > 0; --pos) Release(entities_[pos - 1]);
    }
    template <typename... T> void clear() { (storage<T>().clear(), ...); }

    // ---- components

    // Adds a component. When the entity already holds one it is replaced (update signal) instead.
    // Returns a default object for a dead entity.
    template <typename T, typename... Args> T& emplace(entt::entity e, Args&&... args) {
        Storage<T>& s = storage<T>();
        if (!valid(e)) return Fallback<T>();
        std::uint32_t& entry = s.EntryFor(e);
        if (StorageBase::Holds(entry, e)) return ReplaceIn(s, e, StorageBase::SlotOf(entry), std::forward<Args>(args)...);
        T& added = s.Insert(entry, e, std::forward<Args>(args)...);
        if (s.construct_.empty()) return added;
        s.construct_.Fire(*this, e);
        T* now = s.try_get(e);  // a listener may have removed it again
        return now ? *now : Fallback<T>();
    }
    // Adds the component (construction signal) or replaces the one there (update signal).
    template <typename T, typename... Args> T& emplace_or_replace(entt::entity e, Args&&... args) {
        return emplace<T>(e, std::forward<Args>(args)...);
    }
    // Replaces an existing component (update signal). Adds it when missing.
    template <typename T, typename... Args> T& replace(entt::entity e, Args&&... args) {
        return emplace<T>(e, std::forward<Args>(args)...);
    }
    // Calls each function on the component, then fires the update signal.
    template <typename T, typename... F> T& patch(entt::entity e, F&&... f) {
        Storage<T>& s = storage<T>();
        T* c = s.try_get(e);
        if (!c) return Fallback<T>();
        (std::forward<F>(f)(*c), ...);
        s.update_.Fire(*this, e);
        return *c;
    }
    template <typename T, typename... Args> T& get_or_emplace(entt::entity e, Args&&... args) {
        if (T* c = try_get<T>(e)) return *c;
        return emplace<T>(e, std::forward<Args>(args)...);
    }
    // Removes the components the entity holds; returns how many were removed.
    template <typename... T> std::size_t remove(entt::entity e) {
        std::size_t n = 0;
        ((n += (FindStorage<T>() && FindStorage<T>()->remove(e)) ? 1 : 0), ...);
        return n;
    }
    template <typename... T> void erase(entt::entity e) { remove<T...>(e); }

    // The entity's component. Asking for a component the entity lacks is a programming error: it
    // gets a scratch default object rather than a crash.
    template <typename... T> decltype(auto) get(entt::entity e) {
        if constexpr (sizeof...(T) == 1) {
            return (GetOne<T>(e), ...);
        } else {
            return std::forward_as_tuple(GetOne<T>(e)...);
        }
    }
    template <typename... T> decltype(auto) get(entt::entity e) const {
        if constexpr (sizeof...(T) == 1) {
            return (static_cast<const T&>(const_cast<Registry*>(this)->GetOne<T>(e)), ...);
        } else {
            return std::forward_as_tuple(static_cast<const T&>(const_cast<Registry*>(this)->GetOne<T>(e))...);
        }
    }
    template <typename T> T* try_get(entt::entity e) noexcept {
        Storage<T>* s = FindStorage<T>();
        return s ? s->try_get(e) : nullptr;
    }
    template <typename T> const T* try_get(entt::entity e) const noexcept {
        const Storage<T>* s = FindStorage<T>();
        return s ? s->try_get(e) : nullptr;
    }
    template <typename... T> bool all_of(entt::entity e) const noexcept {
        return (HasOne<T>(e) && ...);
    }
    template <typename... T> bool any_of(entt::entity e) const noexcept {
        return (HasOne<T>(e) || ...);
    }

    // ---- storages, views, signals

    // The storage of T, made on first use.
    template <typename T> Storage<T>& storage() {
        const std::uint32_t t = registry_detail::TypeIndex<T>();
        if (t < by_type_.size() && by_type_[t]) [[likely]]
            return *static_cast<Storage<T>*>(by_type_[t]);
        return MakeStorage<T>(t);
    }
    // The storage of T, or null when it has not been made yet.
    template <typename T> Storage<T>* find_storage() noexcept { return FindStorage<T>(); }
    template <typename T> const Storage<T>* find_storage() const noexcept { return FindStorage<T>(); }
    // Storages in the order they were made.
    std::size_t storage_count() const noexcept { return storages_.size(); }
    StorageBase& storage_at(std::size_t i) noexcept { return *storages_[i]; }

    template <typename... Get, typename... Exclude>
    View<get_t<Get...>, entt::exclude_t<Exclude...>> view(entt::exclude_t<Exclude...> = {}) {
        return View<get_t<Get...>, entt::exclude_t<Exclude...>>(&storage<Get>()..., &storage<Exclude>()...);
    }

    // A view of a const registry (storages it lacks are made empty; main thread only).
    template <typename... Get, typename... Exclude>
    View<get_t<Get...>, entt::exclude_t<Exclude...>> view(entt::exclude_t<Exclude...> x = {}) const {
        return const_cast<Registry*>(this)->view<Get...>(x);
    }

    template <typename T> Sink on_construct() { return storage<T>().on_construct(); }
    template <typename T> Sink on_update() { return storage<T>().on_update(); }
    template <typename T> Sink on_destroy() { return storage<T>().on_destroy(); }

private:
    template <typename T> friend class Storage;

    // Kept out of line so that storage() stays small enough to inline.
    template <typename T> [[gnu::noinline]] Storage<T>& MakeStorage(std::uint32_t t) {
        if (t >= by_type_.size()) by_type_.resize(t + 1, nullptr);
        auto s = std::make_unique<Storage<T>>(this);
        by_type_[t] = s.get();
        storages_.push_back(std::move(s));
        return *static_cast<Storage<T>*>(by_type_[t]);
    }

    template <typename T> Storage<T>* FindStorage() const noexcept {
        const std::uint32_t t = registry_detail::TypeIndex<T>();
        return t < by_type_.size() ? static_cast<Storage<T>*>(by_type_[t]) : nullptr;
    }
    template <typename T> bool HasOne(entt::entity e) const noexcept {
        const Storage<T>* s = FindStorage<T>();
        return s && s->contains(e);
    }
    template <typename T> T& GetOne(entt::entity e) {
        if (T* c = try_get<T>(e)) return *c;
        static bool reported = false;
        if (!reported) {
            reported = true;
            const std::string name(registry_detail::TypeName<T>());
            Log(LogLevel::Error, "Scene: an entity was asked for a %s it doesn't have", name.c_str());
        }
        return Fallback<T>();
    }
    template <typename T> static T& Fallback() {
        static thread_local T scratch{};
        scratch = T{};
        return scratch;
    }
    template <typename T, typename... Args>
    T& ReplaceIn(Storage<T>& s, entt::entity e, std::uint32_t slot, Args&&... args) {
        T& c = s.At(slot);
        if constexpr (std::is_aggregate_v<T>) {
            c = T{std::forward<Args>(args)...};
        } else {
            c = T(std::forward<Args>(args)...);
        }
        if (s.update_.empty()) return c;
        s.update_.Fire(*this, e);
        T* now = s.try_get(e);
        return now ? *now : Fallback<T>();
    }
    void Release(entt::entity e) {
        const std::uint32_t idx = entt::to_entity(e);
        const std::uint32_t slot = entity_slot_[idx];
        const std::uint32_t last = static_cast<std::uint32_t>(in_use_ - 1);
        // Move the released handle to the end of the in-use part with its next version.
        const entt::entity moved = entities_[last];
        entities_[slot] = moved;
        entity_slot_[entt::to_entity(moved)] = slot;
        std::uint32_t v = (entt::to_version(e) + 1) & entt::version_mask;
        if (v == entt::version_mask) v = 0;
        entities_[last] = entt::make_entity(idx, v);
        entity_slot_[idx] = last;
        living_[idx] = entt::null;
        --in_use_;
    }
    void MoveFrom(Registry& other) noexcept {
        storages_ = std::move(other.storages_);
        by_type_ = std::move(other.by_type_);
        entities_ = std::move(other.entities_);
        entity_slot_ = std::move(other.entity_slot_);
        living_ = std::move(other.living_);
        in_use_ = other.in_use_;
        other.storages_.clear();
        other.by_type_.clear();
        other.entities_.clear();
        other.entity_slot_.clear();
        other.living_.clear();
        other.in_use_ = 0;
        for (auto& s : storages_) s->owner_ = this;
    }

    std::vector<std::unique_ptr<StorageBase>> storages_;  // in order of creation
    std::vector<StorageBase*> by_type_;                    // by type index
    std::vector<entt::entity> entities_;                  // in-use part first, then released
    std::vector<std::uint32_t> entity_slot_;               // index -> slot in entities_
    // index -> its handle while alive, else null: validity in one read. (A null handle's index
    // is past every made index, so it never reaches the comparison.)
    std::vector<entt::entity> living_;
    std::size_t in_use_ = 0;
};

template <typename T> bool Storage<T>::remove(entt::entity e) {
    if (!contains(e)) return false;
    if (!destroy_.empty()) {
        destroy_.Fire(*owner_, e);
        if (!contains(e)) return true;  // a listener removed it already
    }
    std::uint32_t& entry = EntryFor(e);
    const std::uint32_t slot = SlotOf(entry);
    const std::size_t last = packed_.size() - 1;
    if (slot != last) {
        At(slot) = std::move(At(last));
        const entt::entity moved = packed_[last];
        packed_[slot] = moved;
        EntryFor(moved) = MakeEntry(moved, slot);
    }
    At(last).~T();
    packed_.pop_back();
    entry = npos;
    return true;
}

} // namespace kx

namespace entt {
using registry = kx::Registry;
} // namespace entt
