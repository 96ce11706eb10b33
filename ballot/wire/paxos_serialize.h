// Consensus messages: a 36-byte little-endian header followed by one serialised
// archive. Builders for every kind, readers for the kinds that are handled,
// and the decoded records the handlers receive.
#ifndef VORN_BALLOT_PAXOS_SERIALIZE_H
#define VORN_BALLOT_PAXOS_SERIALIZE_H

#include <stdint.h>

#include "ballot/paxos.h"

// Consensus messages travel as one flat block, a header and then one archive holding at most one
// record. A builder turns the instance's state, or a caller's input record, into such a block. The
// matching reader opens the archive, leaves it in the caller's slot and copies the fields into a
// plain record. Blob pointers in that record reach into the archive, so the slot must outlive
// their use. The kind in the header picks the reader, as several kinds share one record type.
struct PaxosCore;
struct MESSAGE_S;
struct PAXOS_UNCOMMITTED_VALUE;
typedef struct tagARCHIVE_OBJ_S ARCHIVE_OBJ_S;

// Goes out low byte first, so a message starts with A7 B0 A7 B0.
#define PAXOS_MSG_MAGIC 0xB0A7B0A7U
// Eight 32-bit fields and two 16-bit ones: 8 * 4 + 2 * 2 = 36. The body starts at this offset.
#define PAXOS_MSG_HEADER_LEN 36U
#define PAXOS_MSG_VERSION 1U

// These numbers go into the header's command field, so renumbering breaks peers. Valid kinds run
// from 200 to 217; PAXOS_MSG_BUTT is the exclusive end, and the builder returns null for 199 and
// 218.
typedef enum PAXOS_MSG_TYPE_E {
    PAXOS_MSG_NULL = 200,
    PAXOS_MSG_CATCHUP = 201,
    PAXOS_MSG_CATCHUP_ACK = 202,
    PAXOS_MSG_BEGIN = 203,
    PAXOS_MSG_ACCEPT = 204,
    PAXOS_MSG_COMMIT = 205,
    PAXOS_MSG_RECOVERY_COMMIT = 206,
    PAXOS_MSG_COMMIT_ACK = 207,
    PAXOS_MSG_COLLECT = 208,
    PAXOS_MSG_LAST = 209,
    PAXOS_MSG_COP = 210,
    PAXOS_MSG_COP_ACK = 211,
    PAXOS_MSG_ACTIVATE = 212,
    PAXOS_MSG_ACTIVATE_ACK = 213,
    PAXOS_MSG_SELF_START = 214,
    PAXOS_MSG_TIMEOUT = 215,
    // The two pseudo kinds carry the same record opcodes as ACCEPT and COMMIT_ACK and go through
    // the same readers; only the command field tells them apart.
    PAXOS_MSG_PSEUDO_ACCEPT = 216,
    PAXOS_MSG_PSEUDO_COMMIT_ACK = 217,
    PAXOS_MSG_BUTT = 218,
} PAXOS_MSG_TYPE_E;

typedef enum PAXOS_MSG_SERIALIZE_TYPE_E {
    PAXOS_MSG_SERIALIZE_TLV = 0,
    PAXOS_MSG_SERIALIZE_JSON = 1,
    PAXOS_MSG_SERIALIZE_TYPE_BUTT = 2,
} PAXOS_MSG_SERIALIZE_TYPE_E;

// Opcode of the record inside the body, numbered apart from the message kind: a BEGIN message is
// kind 203 with opcode 5. The mapping does not always follow the names, since COMMIT_ACK messages
// carry opcode 4, not 8.
typedef enum PAXOS_SERIALIZE_OP_CODE_E {
    PAXOS_OPER_INVALID = 0,
    PAXOS_OPER_RECOVERY_COLLECT = 1,
    PAXOS_OPER_RECOVERY_LAST = 2,
    PAXOS_OPER_RECOVERY_COMMIT = 3,
    PAXOS_OPER_RECOVERY_COMMIT_ACK = 4,
    PAXOS_OPER_CONSULT_BEGIN = 5,
    PAXOS_OPER_CONSULT_ACCEPT = 6,
    PAXOS_OPER_CONSULT_COMMIT = 7,
    PAXOS_OPER_CONSULT_COMMIT_ACK = 8,
    PAXOS_OPER_CATCHUP = 9,
    PAXOS_OPER_CATCHUP_ACK = 10,
    PAXOS_OPER_RECONF_COP = 11,
    PAXOS_OPER_RECONF_COP_ACK = 12,
    PAXOS_OPER_RECONF_ACTIVATE = 13,
    PAXOS_OPER_RECONF_ACTIVATE_ACK = 14,
    PAXOS_OPER_VALUE_BASIC = 15,
    PAXOS_OPER_VALUE_INFO = 16,
    PAXOS_OPER_NODEMAP_BASIC = 17,
    PAXOS_OPER_NODEMAP_INFO = 18,
    PAXOS_OPER_TIMEOUT = 19,
} PAXOS_SERIALIZE_OP_CODE_E;

// There is no end marker here. The time-out reader accepts 7 as the highest timer and refuses 8,
// so a timer added at the end also concerns that limit.
typedef enum PAXOS_TIMER_TYPE_E {
    PAXOS_ACCEPT_TIMER = 0,
    PAXOS_COLLECT_TIMER = 1,
    PAXOS_RECOVERY_COMMIT_TIMER = 2,
    PAXOS_COMMIT_ACK_TIMER = 3,
    PAXOS_CATCHUP_TIMER = 4,
    PAXOS_WAIT_MESSAGE_TIMER = 5,
    PAXOS_COP_TIMER = 6,
    PAXOS_ACTIVATE_TIMER = 7,
} PAXOS_TIMER_TYPE_E;

// The header as a record; on the wire every field is little-endian at a fixed offset.
typedef struct PAXOS_MSG_SERIALIZE_S {
    uint32_t vorn_msg_magic;
    uint32_t vorn_msg_header_len;
    uint16_t vorn_msg_version;
    uint16_t vorn_msg_codec;
    uint32_t vorn_msg_seq_id;
    uint32_t vorn_msg_timeout;
    uint32_t vorn_msg_command;
    uint32_t vorn_msg_status;
    // Holds the cluster id of the sending instance.
    uint32_t vorn_msg_iid;
    // Counts the body alone, without the header; the whole message is 36 bytes longer.
    uint32_t vorn_msg_len;
} PAXOS_MSG_SERIALIZE_S;

typedef struct PAXOS_MSG_OP_CATCHUP_S {
    version_t ullFirstCommitted;
    version_t ullLastCommitted;
    uint32_t uiNodeId;
    paxos_epoch_t uiAcceptedEpoch;
} PAXOS_MSG_OP_CATCHUP_S;

// Serves both as builder input and as reader output. Callers fill it by position, and epoch, node
// and length are neighbours of like width, so reordering them would compile and silently swap
// values.
typedef struct PAXOS_MSG_OP_CATCHUP_ACK_S {
    version_t ullStartCommitted;
    version_t ullEndCommitted;
    version_t ullFirstCommitted;
    version_t ullLastCommitted;
    void *tlvBatchBody;
    paxos_epoch_t uiAcceptedEpoch;
    uint32_t uiNodeId;
    uint32_t tlvBatchLen;
    bool bPeerNeedSync;
    bool bNoNeedCatchup;
} PAXOS_MSG_OP_CATCHUP_ACK_S;

typedef struct PAXOS_MSG_OP_BEGIN_S {
    // In BEGIN this is the version before the batch's first, in COMMIT the batch's last: a batch
    // of 3 on version 100 gives 100 and 103.
    version_t ullLastCommitted;
    // Left untouched by the reader when the batch is empty, so look at tlvBatchLen before using
    // it.
    void *tlvBatchBody;
    uint32_t tlvBatchLen;
    paxos_epoch_t uiAcceptedEpoch;
    uint32_t uiBatchNum;
} PAXOS_MSG_OP_BEGIN_S;
typedef PAXOS_MSG_OP_BEGIN_S PAXOS_MSG_OP_COMMIT_S;

typedef struct PAXOS_MSG_OP_ACCEPT_S {
    version_t ullLastCommitted;
    paxos_epoch_t uiAcceptedEpoch;
    uint32_t uiNodeId;
} PAXOS_MSG_OP_ACCEPT_S;
// These aliases are one type to the compiler, so passing a message to the wrong reader of this
// group still compiles.
typedef PAXOS_MSG_OP_ACCEPT_S PAXOS_MSG_OP_COMMIT_ACK_S;
typedef PAXOS_MSG_OP_ACCEPT_S PAXOS_MSG_OP_COP_S;
typedef PAXOS_MSG_OP_ACCEPT_S PAXOS_MSG_OP_COP_ACK_S;
typedef PAXOS_MSG_OP_ACCEPT_S PAXOS_MSG_OP_ACTIVATE_ACK_S;

typedef struct PAXOS_MSG_OP_RECOVERY_COMMIT_S {
    version_t ullLastCommitted;
    paxos_epoch_t uiAcceptedEpoch;
} PAXOS_MSG_OP_RECOVERY_COMMIT_S;

// The last version comes before the first here, the reverse of the catch-up and LAST records; mind
// this when filling it by position.
typedef struct PAXOS_MSG_OP_COLLECT_S {
    version_t ullLastCommitted;
    version_t ullFirstCommitted;
    paxos_epoch_t uiAcceptedEpoch;
} PAXOS_MSG_OP_COLLECT_S;

typedef struct PAXOS_MSG_OP_LAST_S {
    version_t ullFirstCommitted;
    // Taken from the last version in the store, which can differ from the instance's own last
    // committed version.
    version_t ullLastCommitted;
    paxos_epoch_t uiAcceptedEpoch;
    uint32_t uiNodeId;
    version_t ullLastSnapshotVersion;
    // When false, the pending version, batch length and batch body carry nothing; a record zeroed
    // beforehand keeps 0 and null there.
    bool bHasUncommittedValue;
    version_t ullPendingVersion;
    paxos_epoch_t uiPendingEpoch;
    uint32_t uiBatchNum;
    void *tlvBatchBody;
    uint32_t uiTlvBatchLen;
    paxos_epoch_t uiLastEpoch;
} PAXOS_MSG_OP_LAST_S;

typedef struct PAXOS_MSG_OP_ACTIVATE_S {
    version_t ullLastCommitted;
    void *tlvNodemapBody;
    uint32_t tlvNodemapLen;
    paxos_epoch_t uiAcceptedEpoch;
    uint32_t uiNodeId;
} PAXOS_MSG_OP_ACTIVATE_S;

typedef struct PAXOS_MSG_OP_TIMEOUT_S {
    version_t ullLastCommitted;
    paxos_epoch_t uiAcceptedEpoch;
    uint32_t uiTimes;
    // This and the timer travel as plain 32-bit numbers. The reader refuses values outside the
    // enumerations, so handlers can switch on them.
    PAXOS_SUB_STATE_E enPaxosSubState;
    PAXOS_TIMER_TYPE_E timerIndex;
} PAXOS_MSG_OP_TIMEOUT_S;

// Input of the pseudo answers: the node that will not answer.
typedef struct PAXOS_MSG_PSEUDO_INPUT_S {
    uint32_t uiNodeId;
} PAXOS_MSG_PSEUDO_INPUT_S;

typedef struct PAXOS_TIMEOUT_MSG_WRAPPER_S {
    MESSAGE_S *stMessage;
    int32_t iPaxosInstanceId;
} PAXOS_TIMEOUT_MSG_WRAPPER_S;

// Header access on a message of at least PAXOS_MSG_HEADER_LEN bytes.
void paxosMsgHeaderWrite(void *buf, const PAXOS_MSG_SERIALIZE_S *h);
void paxosMsgHeaderRead(const void *buf, PAXOS_MSG_SERIALIZE_S *h);
uint32_t paxosMsgCommandOf(const void *buf);

// A new message (header and body) from paxosMalloc, or null.
PAXOS_MSG_SERIALIZE_S *paxosSerializeMsgMalloc(PaxosCore *paxosInstance, uint32_t msgType,
                                               void *inputParam);
void paxosSerializeMsgFree(void *msg);
// Computed as 36 plus the body length in the header, so the header must be filled in first.
uint32_t paxosSerializeMsgSize(const void *msg);
// Returns 0 with a byte-for-byte copy, to be released with paxosDestroyCopySendMsg. A header of
// zeros is refused with PAXOS_ERROR_ARGS_INVALID.
int32_t paxosCopySendMsg(const void *msg, void **copyMsg, uint32_t *copyMsglen);
void paxosDestroyCopySendMsg(void *copyMsg);

// Readers: 0 with the record filled (blob pointers into *archiveSlot), or 1.
// The archive left in *archiveSlot belongs to the caller.
int32_t paxosGetArchiveRecoveryCollectInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_COLLECT_S *out);
int32_t paxosGetArchiveRecoveryLastInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_LAST_S *out);
int32_t paxosGetArchiveRecoveryCommitInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_RECOVERY_COMMIT_S *out);
int32_t paxosGetArchiveConsultBeginInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_BEGIN_S *out);
int32_t paxosGetArchiveConsultAcceptInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_ACCEPT_S *out);
int32_t paxosGetArchiveConsultCommitInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_COMMIT_S *out);
int32_t paxosGetArchiveConsultCommitAckInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_COMMIT_ACK_S *out);
int32_t paxosGetArchiveCatchUpInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_CATCHUP_S *out);
int32_t paxosGetArchiveCatchUpAckInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_CATCHUP_ACK_S *out);
int32_t paxosGetArchiveReconfCopInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_COP_S *out);
int32_t paxosGetArchiveReconfCopAckInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_COP_ACK_S *out);
int32_t paxosGetArchiveReconfActivateInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_ACTIVATE_S *out);
int32_t paxosGetArchiveReconfActivateAckInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_ACTIVATE_ACK_S *out);
int32_t paxosGetArchiveTimeoutInfo(ARCHIVE_OBJ_S **slot, const void *msg, PAXOS_MSG_OP_TIMEOUT_S *out);

#endif
