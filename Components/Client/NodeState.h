// NodeState.h - the agent's node state kept across restarts: the node collection in
// "NodeState9.txt" (or its protected form), and the live value system's settings.

#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Owned.h"

class HypothesisVolumeControls;
class MainChildServiceOperations;
class Thread;
class ThreadModel;
struct EventID;

// The node collection as its persistence sees it: its text form and the computer ids of its
// nodes. Question processing supplies the real one.
class NodeStateCollection {
public:
    virtual ~NodeStateCollection() = default;
    // A copy the save thread owns while the main loop goes on changing the original.
    virtual std::unique_ptr<NodeStateCollection> Clone() const = 0;
    virtual void WriteText( std::ostream& out ) const = 0;
    // Reads the text form; may leave part of the collection filled when it throws.
    virtual void ReadText( std::istream& in ) = 0;
    virtual std::vector<std::uint32_t> NodeAddresses() const = 0;
    // The default node's computer id; 0 when it has none.
    virtual std::uint32_t DefaultNodeComputerId() const = 0;
    virtual std::uint32_t GetComputerId( std::uint32_t address ) const = 0;
    virtual void SetComputerId( std::uint32_t address, std::uint32_t computerId ) = 0;
    virtual void AddNode( std::uint32_t address, std::uint32_t computerId ) = 0;
};

class NodeCollection;

// The agent's node collection seen through the interface above. Its nodes carry no computer id
// of their own: every node reads as 0, and the load's id goes to the activity counters and the
// setting only.
class NodeCollectionState : public NodeStateCollection {
public:
    explicit NodeCollectionState( NodeCollection& nodes ) : m_nodes( nodes ) {}

    std::unique_ptr<NodeStateCollection> Clone() const override;
    void WriteText( std::ostream& out ) const override;
    void ReadText( std::istream& in ) override;
    std::vector<std::uint32_t> NodeAddresses() const override;

    std::uint32_t DefaultNodeComputerId() const override { return 0; }

    std::uint32_t GetComputerId( std::uint32_t address ) const override;

    void SetComputerId( std::uint32_t address, std::uint32_t computerId ) override;
    void AddNode( std::uint32_t address, std::uint32_t computerId ) override;

private:
    explicit NodeCollectionState( std::unique_ptr<NodeCollection> owned );

    std::unique_ptr<NodeCollection> m_owned;
    NodeCollection& m_nodes;
};

// Writes the collection to path, or as a protected blob to path + ".enc", through path + ".tmp":
// the new file is synced and renamed into place before the file of the other form is removed,
// so a crash leaves the old state or the new one, never a part. Failures are logged.
void WriteNodeStateFile( std::string const& path,
                         NodeStateCollection const& nodes,
                         bool protectedState );

// Saves on a thread of its own and loads on the caller's; used on the main child's main thread.
// At most one save runs at a time; a save asked for meanwhile is dropped.
class NodeStatePersistence {
public:
    NodeStatePersistence( MainChildServiceOperations& services, ThreadModel const& threadModel );
    // Waits for a running save.
    ~NodeStatePersistence();
    NodeStatePersistence( NodeStatePersistence const& ) = delete;
    NodeStatePersistence& operator=( NodeStatePersistence const& ) = delete;

    // Starts saving a copy of the nodes and returns; protectedState is the network
    // configuration's state-protection flag.
    void SaveNodeState( std::string const& path,
                        NodeStateCollection const& nodes,
                        bool protectedState );
    void WaitForNodeStateSave();
    // Fills the nodes from the file of either form and gives every node the computer id kept
    // under the key (made anew when there is none); never throws for a missing or bad file.
    void LoadNodeState( std::string const& path,
                        std::string const& computerIdKey,
                        NodeStateCollection& nodes,
                        bool protectedState );

    // The eight saved volume controls and the event values, under "ValueSystem", written only
    // when they changed since the last write.
    void SaveVolumeControls( HypothesisVolumeControls const& controls );
    void SaveEventValues( std::map<EventID, double> const& values );

    bool IsSaveInProgressForTesting() const { return m_saveInProgress.load(); }

private:
    MainChildServiceOperations& m_services;
    ThreadModel const& m_threadModel;
    Owned<Thread*, DisposeByDeleting> m_saveThread;
    std::atomic<bool> m_saveInProgress{ false };
};
