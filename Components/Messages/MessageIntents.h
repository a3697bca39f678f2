// MessageIntents.h - the seven intents a message label can carry.

#pragma once

#include "Messages/RegisteredName.h"

struct IntendedForNothingTag {};

struct IntendedForHypothesisTestingTag {};

struct IntendedForHypothesisReportingTag {};

struct IntendedForClientControlTag {};

struct IntendedForRingSystemMonitoringTag {};

struct IntendedForRingSystemMaintenanceTag {};

struct IntendedForVerificationFromServerTag {};

template <>
struct RegisteredNameTraits<MessageIntentNamespace, IntendedForNothingTag> {
    static constexpr char const* text = "IntendedForNothing";
    static constexpr unsigned number = 0;
    static constexpr bool hashed = false;
};

template <>
struct RegisteredNameTraits<MessageIntentNamespace, IntendedForHypothesisTestingTag> {
    static constexpr char const* text = "IntendedForHypothesisTesting";
    static constexpr unsigned number = 1;
    static constexpr bool hashed = false;
};

template <>
struct RegisteredNameTraits<MessageIntentNamespace, IntendedForHypothesisReportingTag> {
    static constexpr char const* text = "IntendedForHypothesisReporting";
    static constexpr unsigned number = 2;
    static constexpr bool hashed = false;
};

template <>
struct RegisteredNameTraits<MessageIntentNamespace, IntendedForClientControlTag> {
    static constexpr char const* text = "IntendedForClientControl";
    static constexpr unsigned number = 3;
    static constexpr bool hashed = false;
};

template <>
struct RegisteredNameTraits<MessageIntentNamespace, IntendedForRingSystemMonitoringTag> {
    static constexpr char const* text = "IntendedForRingSystemMonitoring";
    static constexpr unsigned number = 4;
    static constexpr bool hashed = false;
};

template <>
struct RegisteredNameTraits<MessageIntentNamespace, IntendedForRingSystemMaintenanceTag> {
    static constexpr char const* text = "IntendedForRingSystemMaintenance";
    static constexpr unsigned number = 5;
    static constexpr bool hashed = false;
};

template <>
struct RegisteredNameTraits<MessageIntentNamespace, IntendedForVerificationFromServerTag> {
    static constexpr char const* text = "IntendedForVerificationFromServer";
    static constexpr unsigned number = 6;
    static constexpr bool hashed = false;
};

using MessageIntent = RegisteredName<MessageIntentNamespace>;

MessageIntent const& IntendedForNothing();
MessageIntent const& IntendedForHypothesisTesting();
MessageIntent const& IntendedForHypothesisReporting();
MessageIntent const& IntendedForClientControl();
MessageIntent const& IntendedForRingSystemMonitoring();
MessageIntent const& IntendedForRingSystemMaintenance();
MessageIntent const& IntendedForVerificationFromServer();
