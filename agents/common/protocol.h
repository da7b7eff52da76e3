/* The bytes host and receiver exchange, named once for the host, the target programs, the
 * simulator and the tests: the boot ROM's and the boot loader's download bytes, the packet
 * link's acknowledgements, and the agents' command codes with their reply lengths.
 *
 * Freestanding C and C++: constants only. */
#ifndef VARN_AGENTS_COMMON_PROTOCOL_H
#define VARN_AGENTS_COMMON_PROTOCOL_H

/* ---- Boot ROM and boot loader ------------------------------------------------------------
 * The wake-up frames of a receiver's firmware start with A0 A2 and end with B0 B3. A boot ROM
 * of the chip 0x25 kind is called with E5 00 and answers BOOT_ACK; the boot loader (and the
 * ROM of the other chips) takes 53 followed by a command byte, and announces itself with
 * BOOT_ACK. */
#define BOOT_FRAME_START1 0xA0
#define BOOT_FRAME_START2 0xA2
#define BOOT_FRAME_END1 0xB0
#define BOOT_FRAME_END2 0xB3
#define BOOT_ACK 0x06
#define BOOT_ROM_PROBE 0xE5          /* followed by 00 */
#define BOOT_LOADER_COMMAND 0x53     /* followed by one of the two below */
#define BOOT_LOADER_DOWNLOAD 0x00    /* length u32, program, entry u32 */
#define BOOT_LOADER_TO_115200 0x02   /* the line moves to 115200 baud */

/* ---- Packet link -------------------------------------------------------------------------
 * Every frame is answered by one bare byte. */
#define LINK_ACK 0x06
#define LINK_NAK 0x15
/* On the sequenced link a frame's payload starts with its sequence number, and a length's
 * first byte is at most this (the largest request is below 0x500 bytes): a byte above it,
 * such as an ACK the host sends the reply that switches the link on, starts no frame. */
#define SEQ_MAX_LENGTH_HIGH 4
/* The flash drivers answer a repeat of any of their last SEQ_KEPT_REPLIES numbers with the
 * reply it had, so that a host may have as many block writes (or uploads) on their way and ask
 * again for any of their replies. A power of two. */
#define SEQ_KEPT_REPLIES 8

/* ---- Agent commands ----------------------------------------------------------------------
 * A request starts with its even command code; its reply starts with REPLY_CODE(code). The
 * reply lengths below count the payload with its code byte. D: served by the detection agent,
 * F: by the flash drivers. */
enum AgentCommand {
  CMD_SET_BAUD_RATE = 0,           /* D  baud u32; no reply, only the ACK */
  CMD_GET_BUS_WIDTH = 2,           /* D  -> width u8 */
  CMD_SET_CHIP_SELECT = 4,         /* D  chip select u8, base u32 */
  CMD_GET_FLASH_IDS = 6,           /* D  -> n u8, n x (manufacturer u16, device u16) */
  CMD_DOWNLOAD_CHUNK = 8,          /* D  address u32, data */
  CMD_END_DOWNLOAD = 10,           /* D  entry u32; answered by the started driver */
  CMD_SET_DRIVER_PARAMETERS = 12,  /* F  base u32, bus width u8 */
  CMD_GET_STATUS = 14,             /* F  -> status */
  CMD_NO_MORE_BLOCKS = 16,         /* F  -> status */
  CMD_ERASE_SECTOR = 18,           /* F  sector u32, size u32 -> status */
  CMD_ERASE_CHIP = 20,             /* F  chip size u32 */
  CMD_READ_BLOCK_TO_BUFFER = 22,   /* F  address u32, length u32 -> status + index */
  CMD_WRITE_BLOCK_GROUP = 24,      /* F  first buffer u8, count u8 -> status */
  CMD_UPDATE_BUFFER_BLOCK = 26,    /* F  buffer u8, offset u16, data -> status */
  CMD_DOWNLOAD_TO_BUFFER = 28,     /* F  address u32, block -> status + index */
  CMD_DOWNLOAD_AND_WRITE_BLOCK = 30,  /* F  address u32, block -> status */
  CMD_UPLOAD_BLOCK = 32,           /* F  address u32, length u32 -> 3 unused bytes, data */
  CMD_GET_CRC16 = 34,              /* F  address u32, length u32, seed u16 -> crc u16 */
  CMD_GET_CHECKSUM = 36,           /* D  address u32, length u32 -> checksum u8 */
  CMD_QUERY_CHIP_ERASE = 38,       /* F  -> flag u8 */
  CMD_DOWNLOAD_TO_BUFFER_LZSS = 40,         /* F  address u32, pad bits u8, LZSS bytes */
  CMD_DOWNLOAD_AND_WRITE_BLOCK_LZSS = 42,   /* F  address u32, pad bits u8, LZSS bytes */
  CMD_GET_BASEBAND_CHIP = 44,      /* D  -> chip code u8 */
  CMD_END_SESSION = 46,            /* F  -> status (not decoded); D: code only */
  CMD_WAIT_FREE_BLOCKS = 48,       /* F  threshold u8 -> status, once that many are free */
  CMD_WAIT_FREE_SLOTS = 50,        /* F  threshold u8 -> status, once that many are free */
  CMD_GET_LAST_OPERATION = 52,     /* F  -> operation u8, address u32 */
  CMD_LOCK_SECTOR = 54,            /* F  sector u32 */
  CMD_UNLOCK_SECTOR = 56,          /* F  sector u32 */
  CMD_GET_LAST_ACTIVITY = 58,      /* F  -> kind u8, address u32, expected u32, actual u32 */
  CMD_SET_NO_ERROR_BITS = 60,      /* F  flag u8 */
  CMD_GET_RF_CHIP = 62,            /* D  -> RF chip code u8 */
  CMD_SET_RF_CLOCK_RATIO = 64,     /* D  7 bytes */
  CMD_SET_WRITE_PAGE_SIZE = 66,    /* F  page size u32 */
  CMD_SET_RF_SYNTHESIZER = 68,     /* D  8 bytes */
  CMD_READ_CHIP_CONFIG = 70,       /* D  -> word u16 */
  CMD_READ_CLOCK_CONFIG = 72,      /* D  -> word u16 */
  CMD_SET_DUPLEX_MODE = 74,        /* F  flag u8 */
  CMD_GET_BOOT_MODE = 76,          /* D  -> mode u8 */
  CMD_GET_FLASH_IDS_EXTENDED = 78,  /* D  -> n x (device code 2 u16, device code 3 u16) */
  CMD_ERASE_SECTOR_THEN_WRITE_BLOCKS = 80,  /* F  sector u32, size u32, first u8, count u8 */
  CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE = 82,  /* F  sector u32, size u32, address u32, block */
  CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_LZSS = 84,  /* F  as 82, pad bits u8, LZSS bytes */
  CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_UNPACKED = 86,  /* F  as 82: a raw block of the stream */
  CMD_DOWNLOAD_TO_BUFFER_UNPACKED = 88,         /* F  as 28: a raw block of the stream */
  CMD_DOWNLOAD_AND_WRITE_BLOCK_UNPACKED = 90,   /* F  as 30: a raw block of the stream */
  CMD_SET_RF_SYNTHESIZER2 = 92,    /* D  8 bytes */
  CMD_SET_SEQUENCED_LINK = 94,     /* F  gap u16 (1/32768 s); the sequenced link from the next
                                      frame on (protocol/packet.h) */
  CMD_SET_PROGRAM_METHOD = 96      /* F  AMD kind: unlock bypass u8, write buffer words per chip
                                      u16 (0: none) */
};

#define REPLY_CODE(command) ((command) + 1)

enum AgentReplyLength {
  REPLY_LEN_CODE = 1,            /* the code alone */
  REPLY_LEN_U8 = 2,              /* one u8 field */
  REPLY_LEN_U16 = 3,             /* one u16 field */
  REPLY_LEN_UPLOAD_HEAD = 4,     /* command 32: the code and 3 unused bytes before the data */
  REPLY_LEN_LAST_OPERATION = 6,
  REPLY_LEN_FLASH_IDS_MAX = 10,  /* command 6: at most two pairs */
  REPLY_LEN_STATUS = 12,
  REPLY_LEN_STATUS_INDEX = 13,   /* the status record and a block buffer's index */
  REPLY_LEN_LAST_ACTIVITY = 14
};

/* Operations of GetLastOperation's reply. */
enum AgentOperation {
  OP_BLOCK_WRITE = 0, OP_SECTOR_ERASE = 1, OP_CHIP_ERASE = 2, OP_SECTOR_LOCK = 3,
  OP_SECTOR_UNLOCK = 4
};

#endif
