// SOAPOptions.h - the options element of an API request: paging, sorting, cached snapshots,
// cache filters, the reply form, and any other option by name.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Runtime/TimeDifference.h"
#include "SOAP/Requests/KorvelSOAPTagData.h"
#include "SOAP/Results/SOAPCacheFilter.h"

class XMLWriter;

// Keeps a copy of the options element and the options read from it when loaded. The generic
// readers never throw except GetOptionString on an option given twice. One request, one thread.
class SOAPOptions {
public:
    static constexpr std::uint32_t kNoCacheID = 0xFFFFFFFFu;
    static constexpr std::uint32_t kMaxCacheExpirationSeconds = 600;

    SOAPOptions();
    explicit SOAPOptions( KorvelSOAPTagData const& optionsElement );

    // Copies the element and reads its options; a second load replaces them all.
    void LoadOptions( KorvelSOAPTagData const& optionsElement );

    void SetOptionsTag( KorvelSOAPTagData const& optionsElement ) { LoadOptions( optionsElement ); }

    // Loaded and the option is present and not nil.
    bool HasOption( std::string const& name ) const;
    // The option's text, nil or not; the shared empty string when absent or not loaded.
    // TooManyTagsWithSameName when given twice.
    std::string const& GetOptionString( std::string const& name ) const;
    // True exactly for "true" or "1"; the default when absent, empty, repeated or not loaded.
    bool GetOption( std::string const& name, bool defaultValue ) const;
    // The whole text as a T (int or unsigned int: optional sign, decimal digits, in range; a "-"
    // before an unsigned wraps); the default otherwise.
    template <typename T>
    T GetOption( std::string const& name, T const& defaultValue ) const;

    std::uint32_t GetPageRowStart() const { return m_pageRowStart; }

    std::uint32_t GetPageRowCount() const { return m_pageRowCount; }

    bool HasRowStart() const { return HasOption( "row_start" ); }

    bool HasRowCount() const { return HasOption( "row_count" ); }

    bool UsingPagination() const { return HasRowStart() || HasRowCount(); }

    std::uint32_t GetCacheID() const { return m_cacheID; }

    // True even when the text was unreadable.
    bool HasCacheID() const { return HasOption( "cache_id" ); }

    // Empty without a cache id.
    std::string GetCacheIDString() const;

    TimeDifference GetCacheExpiration() const { return TimeDifference( m_cacheExpiration ); }

    bool HasCacheExpiration() const { return HasOption( "cache_expiration" ); }

    // No bound is applied here.
    void SetCachExpiration( std::uint32_t seconds ) const { m_cacheExpiration = seconds; }

    bool GetReturnCDataFlag() const { return m_returnCDataFlag; }

    bool HasReturnCDataFlag() const { return HasOption( "return_cdata_flag" ); }

    bool IncludeUserDetails() const { return m_includeUserDetails; }

    // The sort order's pieces as signed numbers; empty, unreadable and zero pieces skipped.
    std::vector<int> GetSortOrder() const;

    std::vector<std::string> const& GetSortFields() const { return m_cacheSortFields; }

    bool UsingFiltering() const { return !m_cacheFilters.empty(); }

    std::vector<SOAPCacheFilter> const& GetCacheFilters() const { return m_cacheFilters; }

    // One filter per child of cache_filters; TooManyTagsWithSameName for two cache_filters.
    void LoadCacheFilters();

    bool IsLoaded() const { return m_loaded; }

    KorvelSOAPTagData const& GetOptionsTag() const { return m_options; }

private:
    KorvelSOAPTagData m_options;
    std::uint32_t m_cacheID = kNoCacheID;
    std::uint32_t m_pageRowStart = 0;
    std::uint32_t m_pageRowCount = 0;
    bool m_loaded = false;
    bool m_returnCDataFlag = false;
    bool m_includeUserDetails = false;
    std::string m_sortOrder;
    std::vector<std::string> m_cacheSortFields;
    std::vector<SOAPCacheFilter> m_cacheFilters;
    mutable std::uint32_t m_cacheExpiration = 0;
};

extern template int SOAPOptions::GetOption<int>( std::string const&, int const& ) const;
extern template unsigned int SOAPOptions::GetOption<unsigned int>( std::string const&,
                                                                   unsigned int const& ) const;

// The options element's children as XML, grouped by name, without attributes; the caller writes
// the enclosing options tags. Nothing when the options were never loaded.
void XMLSave( XMLWriter& writer, SOAPOptions const& options );
