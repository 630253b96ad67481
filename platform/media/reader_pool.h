#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace platform::media {

// The source readers of a streamed mix, kept from one block to the next: the live ones by the
// edit they serve, and a few idle ones that a later edit of the same source can carry on from
// instead of opening and seeking a decoder of its own. Few edits are live at once, so the live
// readers are a plain list.
// Thread: one owner thread.
template <class Reader>
class ReaderPool {
public:
    // The live reader of `edit`; null when it has none.
    Reader* live(std::size_t edit) const {
        for (auto const& [e, reader] : m_live)
            if (e == edit) return reader.get();
        return nullptr;
    }
    // The newest idle reader that `fits` accepts, taken out of the idle ones; null when none does.
    template <class Fits>
    std::unique_ptr<Reader> take_idle(Fits&& fits) {
        for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it)
            if (fits(**it)) {
                auto reader = std::move(*it);
                m_idle.erase(std::next(it).base());
                return reader;
            }
        return nullptr;
    }
    Reader* add(std::size_t edit, std::unique_ptr<Reader> reader) {
        m_live.emplace_back(edit, std::move(reader));
        return m_live.back().second.get();
    }
    // The edit is done: its reader waits for a later edit of its source.
    void retire(std::size_t edit) {
        for (auto it = m_live.begin(); it != m_live.end(); ++it)
            if (it->first == edit) {
                m_idle.push_back(std::move(it->second));
                m_live.erase(it);
                return;
            }
    }
    // Every live reader of an edit not in `active` waits idle; then the oldest idle ones past the
    // few kept are closed.
    void retire_all_but(std::span<std::size_t const> active) {
        for (auto it = m_live.begin(); it != m_live.end();) {
            if (std::find(active.begin(), active.end(), it->first) == active.end()) {
                m_idle.push_back(std::move(it->second));
                it = m_live.erase(it);
            } else {
                ++it;
            }
        }
        trim();
    }
    void trim() {
        if (m_idle.size() > kMaxIdle) m_idle.erase(m_idle.begin(), m_idle.end() - kMaxIdle);
    }
    void clear() {
        m_live.clear();
        m_idle.clear();
    }

private:
    static constexpr std::size_t kMaxIdle = 4;
    std::vector<std::pair<std::size_t, std::unique_ptr<Reader>>> m_live;
    std::vector<std::unique_ptr<Reader>> m_idle;  // oldest first
};

}  // namespace platform::media
