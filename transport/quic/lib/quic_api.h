// The QUIC API table: the C-shaped interface (version 2) of our QUIC library layer: handles,
// statuses, records, events and parameter ids, through which the wrapper (orv_quic) drives the layer
// call for call. Behind the table: our own UDP sockets and worker threads, ngtcp2 for the QUIC state
// machines, and the tls_stub provider for the handshake and packet protection.
//
// Statuses use Linux numbering: 0 is success and any value above 0 a failure.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// ---- statuses ----------------------------------------------------------------------------------------
using QUIC_STATUS = uint32_t;

inline constexpr QUIC_STATUS QUIC_STATUS_SUCCESS = 0;
inline constexpr QUIC_STATUS QUIC_STATUS_PENDING = static_cast<QUIC_STATUS>(-2);
inline constexpr QUIC_STATUS QUIC_STATUS_CONTINUE = static_cast<QUIC_STATUS>(-1);
inline constexpr QUIC_STATUS QUIC_STATUS_INVALID_STATE = EPERM;              // 1
inline constexpr QUIC_STATUS QUIC_STATUS_INTERNAL_ERROR = EIO;               // 5
inline constexpr QUIC_STATUS QUIC_STATUS_OUT_OF_MEMORY = ENOMEM;             // 12
inline constexpr QUIC_STATUS QUIC_STATUS_INVALID_PARAMETER = EINVAL;         // 22
inline constexpr QUIC_STATUS QUIC_STATUS_CONNECTION_IDLE = ETIME;            // 62
inline constexpr QUIC_STATUS QUIC_STATUS_PROTOCOL_ERROR = EPROTO;            // 71
inline constexpr QUIC_STATUS QUIC_STATUS_BUFFER_TOO_SMALL = EOVERFLOW;       // 75
inline constexpr QUIC_STATUS QUIC_STATUS_ALPN_NEG_FAILURE = ENOPROTOOPT;     // 92
inline constexpr QUIC_STATUS QUIC_STATUS_NOT_SUPPORTED = EOPNOTSUPP;         // 95
inline constexpr QUIC_STATUS QUIC_STATUS_ADDRESS_IN_USE = EADDRINUSE;        // 98
inline constexpr QUIC_STATUS QUIC_STATUS_HANDSHAKE_FAILURE = ECONNABORTED;   // 103
inline constexpr QUIC_STATUS QUIC_STATUS_CONNECTION_TIMEOUT = ETIMEDOUT;     // 110
inline constexpr QUIC_STATUS QUIC_STATUS_CONNECTION_REFUSED = ECONNREFUSED;  // 111
inline constexpr QUIC_STATUS QUIC_STATUS_UNREACHABLE = EHOSTUNREACH;         // 113
inline constexpr QUIC_STATUS QUIC_STATUS_ABORTED = ECANCELED;                // 125

inline constexpr bool QUIC_FAILED(QUIC_STATUS status) { return static_cast<int32_t>(status) > 0; }
inline constexpr bool QUIC_SUCCEEDED(QUIC_STATUS status) { return static_cast<int32_t>(status) <= 0; }

// ---- handles, buffers, addresses ---------------------------------------------------------------------
struct quic_handle;
using HQUIC = quic_handle*;

struct QUIC_BUFFER {
    uint32_t Length;
    uint8_t* Buffer;
};

// 28 bytes: sockaddr_in or sockaddr_in6, family 0 meaning unspecified.
union QUIC_ADDR {
    sockaddr Ip;
    sockaddr_in Ipv4;
    sockaddr_in6 Ipv6;
    sa_family_t si_family;
};
static_assert(sizeof(QUIC_ADDR) == 28);

inline constexpr uint16_t QUIC_ADDRESS_FAMILY_UNSPEC = AF_UNSPEC;
inline constexpr uint16_t QUIC_ADDRESS_FAMILY_INET = AF_INET;
inline constexpr uint16_t QUIC_ADDRESS_FAMILY_INET6 = AF_INET6;

// ---- registration, settings, credentials ---------------------------------------------------------------
enum QUIC_EXECUTION_PROFILE : uint32_t {
    QUIC_EXECUTION_PROFILE_LOW_LATENCY = 0,
    QUIC_EXECUTION_PROFILE_TYPE_MAX_THROUGHPUT = 1,
    QUIC_EXECUTION_PROFILE_TYPE_SCAVENGER = 2,
    QUIC_EXECUTION_PROFILE_TYPE_REAL_TIME = 3,
};

struct QUIC_REGISTRATION_CONFIG {
    const char* AppName;
    QUIC_EXECUTION_PROFILE ExecutionProfile;
};

// 120 bytes. A field counts only when its IsSet bit is set; everything else keeps the library default.
struct QUIC_SETTINGS {
    uint64_t IsSetFlags;
    uint64_t MaxBytesPerKey;                       // bit 0
    uint64_t HandshakeIdleTimeoutMs;               // bit 1
    uint64_t IdleTimeoutMs;                        // bit 2
    uint64_t MtuDiscoverySearchCompleteTimeoutUs;  // bit 3
    uint32_t TlsClientMaxSendBuffer;               // bit 4
    uint32_t TlsServerMaxSendBuffer;               // bit 5
    uint32_t StreamRecvWindowDefault;              // bit 6
    uint32_t StreamRecvBufferDefault;              // bit 7
    uint32_t ConnFlowControlWindow;                // bit 8
    uint32_t MaxWorkerQueueDelayUs;                // bit 9
    uint32_t MaxStatelessOperations;               // bit 10
    uint32_t InitialWindowPackets;                 // bit 11
    uint32_t SendIdleTimeoutMs;                    // bit 12
    uint32_t InitialRttMs;                         // bit 13
    uint32_t MaxAckDelayMs;                        // bit 14
    uint32_t DisconnectTimeoutMs;                  // bit 15
    uint32_t KeepAliveIntervalMs;                  // bit 16
    uint16_t CongestionControlAlgorithm;           // bit 17
    uint16_t PeerBidiStreamCount;                  // bit 18
    uint16_t PeerUnidiStreamCount;                 // bit 19
    uint16_t MaxBindingStatelessOperations;        // bit 20
    uint16_t StatelessOperationExpirationMs;       // bit 21
    uint16_t MinimumMtu;                           // bit 22
    uint16_t MaximumMtu;                           // bit 23
    uint8_t SendBufferingEnabled : 1;              // bit 24
    uint8_t PacingEnabled : 1;                     // bit 25
    uint8_t MigrationEnabled : 1;                  // bit 26
    uint8_t DatagramReceiveEnabled : 1;            // bit 27
    uint8_t ServerResumptionLevel : 2;             // bit 28
    uint8_t GreaseQuicBitEnabled : 1;              // bit 32
    uint8_t EcnEnabled : 1;                        // bit 33
    uint8_t MaxOperationsPerDrain;                 // bit 29
    uint8_t MtuDiscoveryMissingProbeCount;         // bit 30
    uint32_t DestCidUpdateIdleTimeoutMs;           // bit 31
};
static_assert(sizeof(QUIC_SETTINGS) == 120);

inline constexpr int QUIC_SETTING_BIT_HANDSHAKE_IDLE_TIMEOUT = 1;
inline constexpr int QUIC_SETTING_BIT_IDLE_TIMEOUT = 2;
inline constexpr int QUIC_SETTING_BIT_STREAM_RECV_WINDOW = 6;
inline constexpr int QUIC_SETTING_BIT_CONN_FLOW_CONTROL_WINDOW = 8;
inline constexpr int QUIC_SETTING_BIT_DISCONNECT_TIMEOUT = 15;
inline constexpr int QUIC_SETTING_BIT_KEEP_ALIVE_INTERVAL = 16;
inline constexpr int QUIC_SETTING_BIT_PEER_BIDI_STREAM_COUNT = 18;
inline constexpr int QUIC_SETTING_BIT_PEER_UNIDI_STREAM_COUNT = 19;
inline constexpr int QUIC_SETTING_BIT_SEND_BUFFERING = 24;
inline constexpr int QUIC_SETTING_BIT_PACING = 25;

inline constexpr bool quic_setting_is_set(const QUIC_SETTINGS& s, int bit) { return ((s.IsSetFlags >> bit) & 1) != 0; }
inline void quic_setting_mark(QUIC_SETTINGS& s, int bit) { s.IsSetFlags |= uint64_t{1} << bit; }

enum QUIC_CREDENTIAL_TYPE : uint32_t {
    QUIC_CREDENTIAL_TYPE_NONE = 0,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH = 1,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH_STORE = 2,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_CONTEXT = 3,
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE = 4,
    // Accepted by the tls_stub provider only: a server without any certificate.
    QUIC_CREDENTIAL_TYPE_NULL_CERTIFICATE = 0xF0000000,
};

inline constexpr uint32_t QUIC_CREDENTIAL_FLAG_NONE = 0x0;
inline constexpr uint32_t QUIC_CREDENTIAL_FLAG_CLIENT = 0x1;
inline constexpr uint32_t QUIC_CREDENTIAL_FLAG_LOAD_ASYNCHRONOUS = 0x2;
inline constexpr uint32_t QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION = 0x4;
inline constexpr uint32_t QUIC_CREDENTIAL_FLAG_ENABLE_OCSP = 0x8;
inline constexpr uint32_t QUIC_CREDENTIAL_FLAG_INDICATE_CERTIFICATE_RECEIVED = 0x10;
inline constexpr uint32_t QUIC_CREDENTIAL_FLAG_DEFER_CERTIFICATE_VALIDATION = 0x20;
inline constexpr uint32_t QUIC_CREDENTIAL_FLAG_REQUIRE_CLIENT_AUTHENTICATION = 0x40;

struct QUIC_CREDENTIAL_CONFIG;
using QUIC_CREDENTIAL_LOAD_COMPLETE_HANDLER = void (*)(HQUIC configuration, void* context, QUIC_STATUS status);

// 48 bytes.
struct QUIC_CREDENTIAL_CONFIG {
    QUIC_CREDENTIAL_TYPE Type;
    uint32_t Flags;
    void* Certificate;  // hash, hash store, context or file, by Type
    const char* Principal;
    void* Reserved;
    QUIC_CREDENTIAL_LOAD_COMPLETE_HANDLER AsyncHandler;
    uint32_t AllowedCipherSuites;
};
static_assert(sizeof(QUIC_CREDENTIAL_CONFIG) == 48);

// ---- parameters ----------------------------------------------------------------------------------------
inline constexpr uint32_t QUIC_PARAM_GLOBAL_SETTINGS = 0x01000005;                // 120 bytes, handle null
inline constexpr uint32_t QUIC_PARAM_LISTENER_LOCAL_ADDRESS = 0x04000000;         // 28 bytes
inline constexpr uint32_t QUIC_PARAM_CONN_LOCAL_ADDRESS = 0x05000001;             // 28 bytes
inline constexpr uint32_t QUIC_PARAM_CONN_REMOTE_ADDRESS = 0x05000002;            // 28 bytes
inline constexpr uint32_t QUIC_PARAM_CONN_SETTINGS = 0x05000004;                  // 120 bytes
inline constexpr uint32_t QUIC_PARAM_CONN_STREAM_SCHEDULING_SCHEME = 0x0500000C;  // 4 bytes
inline constexpr uint32_t QUIC_PARAM_CONN_DISABLE_1RTT_ENCRYPTION = 0x0500000F;   // 1 byte
inline constexpr uint32_t QUIC_PARAM_CONN_STATISTICS_V2 = 0x05000016;             // 200 bytes
// This layer's own: microseconds since the peer last acknowledged anything new (or since the handshake
// heard from it, when it has acknowledged nothing since), as a u64; what a close that waits for a peer
// still taking data measures the peer's life by.
inline constexpr uint32_t QUIC_PARAM_CONN_ACKNOWLEDGED_AGE = 0x05800001;  // 8 bytes
inline constexpr uint32_t QUIC_PARAM_TLS_NEGOTIATED_ALPN = 0x06000001;    // up to 255 bytes
inline constexpr uint32_t QUIC_PARAM_STREAM_ID = 0x08000000;              // 8 bytes
inline constexpr uint32_t QUIC_PARAM_STREAM_STATISTICS = 0x08000004;      // 64 bytes

inline constexpr uint32_t QUIC_STREAM_SCHEDULING_SCHEME_FIFO = 0;
inline constexpr uint32_t QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN = 1;

// 200 bytes.
struct QUIC_STATISTICS_V2 {
    uint64_t CorrelationId;
    uint32_t Flags;  // version negotiation, stateless retry, resumption, grease bit, ECN, offload
    uint32_t Rtt;    // microseconds
    uint32_t MinRtt;
    uint32_t MaxRtt;
    uint64_t TimingStart;
    uint64_t TimingInitialFlightEnd;
    uint64_t TimingHandshakeFlightEnd;
    uint32_t HandshakeClientFlight1Bytes;
    uint32_t HandshakeServerFlight1Bytes;
    uint32_t HandshakeClientFlight2Bytes;
    uint16_t SendPathMtu;
    uint64_t SendTotalPackets;
    uint64_t SendRetransmittablePackets;
    uint64_t SendSuspectedLostPackets;
    uint64_t SendSpuriousLostPackets;
    uint64_t SendTotalBytes;
    uint64_t SendTotalStreamBytes;
    uint32_t SendCongestionCount;
    uint32_t SendPersistentCongestionCount;
    uint64_t RecvTotalPackets;
    uint64_t RecvReorderedPackets;
    uint64_t RecvDroppedPackets;
    uint64_t RecvDuplicatePackets;
    uint64_t RecvTotalBytes;
    uint64_t RecvTotalStreamBytes;
    uint64_t RecvDecryptionFailures;
    uint64_t RecvValidAckFrames;
    uint32_t KeyUpdateCount;
    uint32_t SendCongestionWindow;
    uint32_t DestCidUpdateCount;
    uint32_t SendEcnCongestionCount;
};
static_assert(sizeof(QUIC_STATISTICS_V2) == 200);

// 64 bytes: time a stream spent blocked, by cause, in microseconds.
struct QUIC_STREAM_STATISTICS {
    uint64_t ConnBlockedBySchedulingUs;
    uint64_t ConnBlockedByPacingUs;
    uint64_t ConnBlockedByAmplificationProtUs;
    uint64_t ConnBlockedByCongestionControlUs;
    uint64_t ConnBlockedByFlowControlUs;
    uint64_t StreamBlockedByIdFlowControlUs;
    uint64_t StreamBlockedByFlowControlUs;
    uint64_t StreamBlockedByAppUs;
};
static_assert(sizeof(QUIC_STREAM_STATISTICS) == 64);

// ---- flags ---------------------------------------------------------------------------------------------
using QUIC_CONNECTION_SHUTDOWN_FLAGS = uint32_t;
inline constexpr QUIC_CONNECTION_SHUTDOWN_FLAGS QUIC_CONNECTION_SHUTDOWN_FLAG_NONE = 0x0;
inline constexpr QUIC_CONNECTION_SHUTDOWN_FLAGS QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT = 0x1;

using QUIC_STREAM_OPEN_FLAGS = uint32_t;
inline constexpr QUIC_STREAM_OPEN_FLAGS QUIC_STREAM_OPEN_FLAG_NONE = 0x0;
inline constexpr QUIC_STREAM_OPEN_FLAGS QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL = 0x1;

using QUIC_STREAM_START_FLAGS = uint32_t;
inline constexpr QUIC_STREAM_START_FLAGS QUIC_STREAM_START_FLAG_NONE = 0x0;
inline constexpr QUIC_STREAM_START_FLAGS QUIC_STREAM_START_FLAG_IMMEDIATE = 0x1;
inline constexpr QUIC_STREAM_START_FLAGS QUIC_STREAM_START_FLAG_FAIL_BLOCKED = 0x2;

using QUIC_STREAM_SHUTDOWN_FLAGS = uint32_t;
inline constexpr QUIC_STREAM_SHUTDOWN_FLAGS QUIC_STREAM_SHUTDOWN_FLAG_NONE = 0x0;
inline constexpr QUIC_STREAM_SHUTDOWN_FLAGS QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL = 0x1;
inline constexpr QUIC_STREAM_SHUTDOWN_FLAGS QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND = 0x2;
inline constexpr QUIC_STREAM_SHUTDOWN_FLAGS QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE = 0x4;
inline constexpr QUIC_STREAM_SHUTDOWN_FLAGS QUIC_STREAM_SHUTDOWN_FLAG_ABORT = 0x6;
inline constexpr QUIC_STREAM_SHUTDOWN_FLAGS QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE = 0x8;

using QUIC_SEND_FLAGS = uint32_t;
inline constexpr QUIC_SEND_FLAGS QUIC_SEND_FLAG_NONE = 0x0;
inline constexpr QUIC_SEND_FLAGS QUIC_SEND_FLAG_ALLOW_0_RTT = 0x1;
inline constexpr QUIC_SEND_FLAGS QUIC_SEND_FLAG_START = 0x2;
inline constexpr QUIC_SEND_FLAGS QUIC_SEND_FLAG_FIN = 0x4;

using QUIC_RECEIVE_FLAGS = uint32_t;
inline constexpr QUIC_RECEIVE_FLAGS QUIC_RECEIVE_FLAG_NONE = 0x0;
inline constexpr QUIC_RECEIVE_FLAGS QUIC_RECEIVE_FLAG_FIN = 0x2;

// ---- events --------------------------------------------------------------------------------------------
struct QUIC_NEW_CONNECTION_INFO {
    uint32_t QuicVersion;
    const QUIC_ADDR* LocalAddress;
    const QUIC_ADDR* RemoteAddress;
    uint32_t CryptoBufferLength;
    uint16_t ClientAlpnListLength;
    uint16_t ServerNameLength;
    uint8_t NegotiatedAlpnLength;
    const uint8_t* CryptoBuffer;
    const uint8_t* ClientAlpnList;
    const uint8_t* NegotiatedAlpn;
    const char* ServerName;
};

enum QUIC_LISTENER_EVENT_TYPE : uint32_t {
    QUIC_LISTENER_EVENT_NEW_CONNECTION = 0,
    QUIC_LISTENER_EVENT_STOP_COMPLETE = 1,
};

struct QUIC_LISTENER_EVENT {
    QUIC_LISTENER_EVENT_TYPE Type;
    union {
        struct {
            const QUIC_NEW_CONNECTION_INFO* Info;
            HQUIC Connection;
        } NEW_CONNECTION;
        struct {
            bool AppCloseInProgress;
        } STOP_COMPLETE;
    };
};

enum QUIC_CONNECTION_EVENT_TYPE : uint32_t {
    QUIC_CONNECTION_EVENT_CONNECTED = 0,
    QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT = 1,
    QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER = 2,
    QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE = 3,
    QUIC_CONNECTION_EVENT_LOCAL_ADDRESS_CHANGED = 4,
    QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED = 5,
    QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED = 6,
    QUIC_CONNECTION_EVENT_STREAMS_AVAILABLE = 7,
    QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED = 15,
};

struct QUIC_CONNECTION_EVENT {
    QUIC_CONNECTION_EVENT_TYPE Type;
    union {
        struct {
            bool SessionResumed;
            uint8_t NegotiatedAlpnLength;
            const uint8_t* NegotiatedAlpn;
        } CONNECTED;
        struct {
            QUIC_STATUS Status;
            uint64_t ErrorCode;
        } SHUTDOWN_INITIATED_BY_TRANSPORT;
        struct {
            uint64_t ErrorCode;
        } SHUTDOWN_INITIATED_BY_PEER;
        struct {
            bool HandshakeCompleted;
            bool PeerAcknowledgedShutdown;
            bool AppCloseInProgress;
        } SHUTDOWN_COMPLETE;
        struct {
            const QUIC_ADDR* Address;
        } LOCAL_ADDRESS_CHANGED;
        struct {
            const QUIC_ADDR* Address;
        } PEER_ADDRESS_CHANGED;
        struct {
            HQUIC Stream;
            QUIC_STREAM_OPEN_FLAGS Flags;
        } PEER_STREAM_STARTED;
        struct {
            uint16_t BidirectionalCount;
            uint16_t UnidirectionalCount;
        } STREAMS_AVAILABLE;
        struct {
            void* Certificate;  // always null: the provider carries no certificate
            uint32_t DeferredErrorFlags;
            QUIC_STATUS DeferredStatus;
            void* Chain;
        } PEER_CERTIFICATE_RECEIVED;
    };
};

enum QUIC_STREAM_EVENT_TYPE : uint32_t {
    QUIC_STREAM_EVENT_START_COMPLETE = 0,
    QUIC_STREAM_EVENT_RECEIVE = 1,
    QUIC_STREAM_EVENT_SEND_COMPLETE = 2,
    QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN = 3,
    QUIC_STREAM_EVENT_PEER_SEND_ABORTED = 4,
    QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED = 5,
    QUIC_STREAM_EVENT_SEND_SHUTDOWN_COMPLETE = 6,
    QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE = 7,
};

struct QUIC_STREAM_EVENT {
    QUIC_STREAM_EVENT_TYPE Type;
    union {
        struct {
            QUIC_STATUS Status;
            uint64_t ID;
        } START_COMPLETE;
        struct {
            uint64_t AbsoluteOffset;
            uint64_t TotalBufferLength;
            const QUIC_BUFFER* Buffers;
            uint32_t BufferCount;
            QUIC_RECEIVE_FLAGS Flags;
        } RECEIVE;
        struct {
            bool Canceled;
            void* ClientContext;
        } SEND_COMPLETE;
        struct {
            uint64_t ErrorCode;
        } PEER_SEND_ABORTED;
        struct {
            uint64_t ErrorCode;
        } PEER_RECEIVE_ABORTED;
        struct {
            bool Graceful;
        } SEND_SHUTDOWN_COMPLETE;
        struct {
            bool ConnectionShutdown;
            bool AppCloseInProgress;
        } SHUTDOWN_COMPLETE;
    };
};

using QUIC_LISTENER_CALLBACK_HANDLER = QUIC_STATUS (*)(HQUIC listener, void* context, QUIC_LISTENER_EVENT* event);
using QUIC_CONNECTION_CALLBACK_HANDLER = QUIC_STATUS (*)(HQUIC connection, void* context, QUIC_CONNECTION_EVENT* event);
using QUIC_STREAM_CALLBACK_HANDLER = QUIC_STATUS (*)(HQUIC stream, void* context, QUIC_STREAM_EVENT* event);

// ---- the table -----------------------------------------------------------------------------------------
struct QUIC_API_TABLE {
    void (*SetContext)(HQUIC handle, void* context);
    void* (*GetContext)(HQUIC handle);
    void (*SetCallbackHandler)(HQUIC handle, void* handler, void* context);
    QUIC_STATUS (*SetParam)(HQUIC handle, uint32_t param, uint32_t length, const void* buffer);
    QUIC_STATUS (*GetParam)(HQUIC handle, uint32_t param, uint32_t* length, void* buffer);

    QUIC_STATUS (*RegistrationOpen)(const QUIC_REGISTRATION_CONFIG* config, HQUIC* registration);
    void (*RegistrationClose)(HQUIC registration);

    QUIC_STATUS(*ConfigurationOpen)
    (HQUIC registration, const QUIC_BUFFER* alpn_buffers, uint32_t alpn_count, const QUIC_SETTINGS* settings,
     uint32_t settings_size, void* context, HQUIC* configuration);
    void (*ConfigurationClose)(HQUIC configuration);
    QUIC_STATUS (*ConfigurationLoadCredential)(HQUIC configuration, const QUIC_CREDENTIAL_CONFIG* credential);

    QUIC_STATUS(*ListenerOpen)
    (HQUIC registration, QUIC_LISTENER_CALLBACK_HANDLER handler, void* context, HQUIC* listener);
    void (*ListenerClose)(HQUIC listener);
    QUIC_STATUS(*ListenerStart)
    (HQUIC listener, const QUIC_BUFFER* alpn_buffers, uint32_t alpn_count, const QUIC_ADDR* local_address);
    void (*ListenerStop)(HQUIC listener);

    QUIC_STATUS(*ConnectionOpen)
    (HQUIC registration, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context, HQUIC* connection);
    void (*ConnectionClose)(HQUIC connection);
    void (*ConnectionShutdown)(HQUIC connection, QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t error_code);
    QUIC_STATUS(*ConnectionStart)
    (HQUIC connection, HQUIC configuration, uint16_t family, const char* server_name, uint16_t server_port);
    QUIC_STATUS (*ConnectionSetConfiguration)(HQUIC connection, HQUIC configuration);

    QUIC_STATUS(*StreamOpen)
    (HQUIC connection, QUIC_STREAM_OPEN_FLAGS flags, QUIC_STREAM_CALLBACK_HANDLER handler, void* context,
     HQUIC* stream);
    // After it no event reaches the stream's handler but SEND_COMPLETE of the sends whose bytes the
    // library still held (they complete once it lets go of them): keep the handler's context until then.
    void (*StreamClose)(HQUIC stream);
    QUIC_STATUS (*StreamStart)(HQUIC stream, QUIC_STREAM_START_FLAGS flags);
    QUIC_STATUS (*StreamShutdown)(HQUIC stream, QUIC_STREAM_SHUTDOWN_FLAGS flags, uint64_t error_code);
    QUIC_STATUS(*StreamSend)
    (HQUIC stream, const QUIC_BUFFER* buffers, uint32_t buffer_count, QUIC_SEND_FLAGS flags, void* client_send_context);
};

// Opens the table of the given version (only 2 exists). Loads the library first if needed.
QUIC_STATUS quic_open_version(uint32_t version, const QUIC_API_TABLE** table);
void quic_close(const QUIC_API_TABLE* table);

// The library's process-wide start and stop: worker threads and shared state. Load is idempotent;
// unload takes effect once no registration is open any more.
QUIC_STATUS quic_library_load();
void quic_library_unload();
// Whether the library was loaded before a fork that made this process: a forked child has its state but
// not its worker threads, so no call that reaches a worker may be made there (it would wait for ever),
// and unload leaves it as it is.
bool quic_library_inherited();
// Whether the calling thread is one of the library's worker threads, on which every event is delivered:
// nothing done there may wait for the library, which would be waiting for that very thread. Cheap (a
// thread-local flag), so that every close may ask.
bool quic_on_worker_thread();

// Test hook: while set, quic_open_version fails with QUIC_STATUS_INTERNAL_ERROR, as when the layer
// cannot start on this machine.
void quic_testing_refuse_open(bool refuse);
