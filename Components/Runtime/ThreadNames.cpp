// ThreadNames.cpp - the names threads give themselves, and the process-wide registry of them.

#include "Runtime/ThreadNames.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "Runtime/CurrentThread.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/ThreadLocal.h"

namespace {

using NameRegistry = ReadWriteGuarded<std::unordered_map<std::uint32_t, std::set<std::string>>>;

// Created once and never destroyed: threads may register names until the process ends.
std::atomic<NameRegistry*> g_registry{ nullptr };
std::atomic<std::uint32_t> g_savedNamesMask{ 0 };

ThreadLocal<std::string>& CurrentName() {
    static ThreadLocal<std::string>* const name = new ThreadLocal<std::string>();
    return *name;
}

}  // namespace

void InitThreadRegistry( ThreadModel const& threadModel ) {
    if ( g_registry.load( std::memory_order_acquire ) != nullptr ) {
        return;
    }
    auto* const registry = new NameRegistry( threadModel, 10 );
    NameRegistry* expected = nullptr;
    if ( !g_registry.compare_exchange_strong( expected, registry, std::memory_order_acq_rel ) ) {
        delete registry;
    }
}

void RegisterThreadName( std::string const& name ) {
    CurrentName().Get() = name;
    std::uint32_t const mask = g_savedNamesMask.load( std::memory_order_relaxed );
    NameRegistry* const registry = g_registry.load( std::memory_order_acquire );
    if ( mask == 0 || registry == nullptr ) {
        return;
    }
    auto names = registry->Write();
    ( *names )[mask & KorvelGetCurrentThreadId()].insert( name );
}

std::string const& GetCurrentThreadName() {
    return CurrentName().Get();
}

void EnableSavedThreadNames( unsigned int mask ) {
    g_savedNamesMask.store( mask, std::memory_order_relaxed );
}

std::string GetThreadNames( unsigned int id ) {
    NameRegistry const* const registry = g_registry.load( std::memory_order_acquire );
    if ( registry == nullptr ) {
        return std::string();
    }
    std::uint32_t const key = g_savedNamesMask.load( std::memory_order_relaxed ) & id;
    auto names = registry->Read();
    auto const found = names->find( key );
    std::string joined;
    if ( found != names->end() ) {
        char const* separator = "";
        for ( std::string const& name : found->second ) {
            joined += separator;
            joined += name;
            separator = "+";
        }
    }
    return joined;
}
