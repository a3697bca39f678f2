// ClientNodeOutput.h - question, hypothesis and string processing's output, sent through the
// run's node output to the topology.

#pragma once

#include "Client/NodeOutput.h"
#include "Client/Questions/QuestionServices.h"
#include "Messages/HypothesisMessageText.h"
#include "Messages/StringHashMessage.h"

// Every road of the processing's output interface goes to the node output: questions and
// strings as client control or reports, hypotheses along the chain as tests or as reports. A
// report is handed to the topology, which queues it for retry when the server cannot take it, so
// reporting fails only for a message that cannot be written. Same threads as the node output.
class ClientNodeOutput : public NodeOutputInterface {
public:
    explicit ClientNodeOutput( NodeOutput& output ) : m_output( output ) {}

    void SendControlToPeerOnly( QueryMessage const& question,
                                bool& dropped,
                                bool toBackPeer ) override {
        m_output.SendControlToPeerOnly( question, dropped, toBackPeer );
    }

    void SendReport( QueryMessage const& question ) override { m_output.SendReport( question ); }

    void SendHypothesisToPeerOnly( Message<Implication> const& message ) override {
        m_output.SendHypothesisToPeerOnly( message );
    }

    void SendHypothesisToPeerOnly( Message<Prevalence> const& message ) override {
        m_output.SendHypothesisToPeerOnly( message );
    }

    void SendReport( Message<Prevalence> const& message ) override { m_output.SendReport( message ); }

    void SendReport( Message<Implication> const& message ) override {
        m_output.SendReport( message );
    }

    void SendControlToPeerOnly( StringHashMessage const& message,
                                bool& dropped,
                                bool toBackPeer ) override {
        m_output.SendControlToPeerOnly( message, dropped, toBackPeer );
    }

    void SendReport( StringHashMessage const& message ) override { m_output.SendReport( message ); }

private:
    NodeOutput& m_output;
};
