/* The SANE application programming interface, version 1, as the public SANE
 * standard defines it: the types, constants, option descriptor layout and
 * entry points a backend shares with every front end. Written for this
 * project from the standard's text so that libsane-m71k is binary
 * compatible with front ends built against the standard header. Plain C,
 * usable from C and C++. */
#ifndef M71K_SANE_H
#define M71K_SANE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes; SANE_VERSION_CODE packs it together with a build
   number. */
#define SANE_CURRENT_MAJOR 1
#define SANE_CURRENT_MINOR 0

/* Packs major into bits 24 to 31, minor into 16 to 23 and build into 0 to 15. Each part is masked
   first so an oversized part cannot spill into its neighbour: SANE_VERSION_CODE(1, 0, 3) is
   0x01000003. */
#define SANE_VERSION_CODE(major, minor, build)                                                                         \
	((((SANE_Word)(major)&0xff) << 24) | (((SANE_Word)(minor)&0xff) << 16) | (((SANE_Word)(build)&0xffff) << 0))
/* Reverses the packing by shifting each field down and masking it, so
   SANE_VERSION_MAJOR(0x01000003) is 1 and SANE_VERSION_BUILD of the same code is 3. */
#define SANE_VERSION_MAJOR(code) ((((SANE_Word)(code)) >> 24) & 0xff)
#define SANE_VERSION_MINOR(code) ((((SANE_Word)(code)) >> 16) & 0xff)
#define SANE_VERSION_BUILD(code) ((((SANE_Word)(code)) >> 0) & 0xffff)

#define SANE_FALSE 0
#define SANE_TRUE 1

typedef unsigned char SANE_Byte;
/* Bool, int and fixed values are each one SANE_Word, which is why every scalar option value is
   read and written as a single word. */
typedef int SANE_Word;
typedef SANE_Word SANE_Bool;
typedef SANE_Word SANE_Int;
typedef char SANE_Char;
typedef SANE_Char *SANE_String;
typedef const SANE_Char *SANE_String_Const;
typedef void *SANE_Handle;
/* A fixed-point number with 16 fractional bits, held in a plain word. */
typedef SANE_Word SANE_Fixed;

#define SANE_FIXED_SCALE_SHIFT 16
/* Multiplies by 65536 and the cast truncates toward zero, so SANE_FIX(2.5) is 163840 while
   SANE_FIX(0.00001) is 0. */
#define SANE_FIX(v) ((SANE_Word)((v) * (1 << SANE_FIXED_SCALE_SHIFT)))
/* Divides in double, so SANE_UNFIX(163840) is 2.5. The fraction that SANE_FIX cut off does not
   come back. */
#define SANE_UNFIX(v) ((double)(v) / (1 << SANE_FIXED_SCALE_SHIFT))

/* GOOD is zero. The order of the other enumerators fixes their numeric values, which backend and
   front end must agree on. */
typedef enum {
	SANE_STATUS_GOOD = 0,
	SANE_STATUS_UNSUPPORTED,
	SANE_STATUS_CANCELLED,
	SANE_STATUS_DEVICE_BUSY,
	SANE_STATUS_INVAL,
	SANE_STATUS_EOF,
	SANE_STATUS_JAMMED,
	SANE_STATUS_NO_DOCS,
	SANE_STATUS_COVER_OPEN,
	SANE_STATUS_IO_ERROR,
	SANE_STATUS_NO_MEM,
	SANE_STATUS_ACCESS_DENIED
} SANE_Status;

typedef enum {
	SANE_TYPE_BOOL = 0,
	SANE_TYPE_INT,
	SANE_TYPE_FIXED,
	SANE_TYPE_STRING,
	SANE_TYPE_BUTTON,
	SANE_TYPE_GROUP
} SANE_Value_Type;

typedef enum {
	SANE_UNIT_NONE = 0,
	SANE_UNIT_PIXEL,
	SANE_UNIT_BIT,
	SANE_UNIT_MM,
	SANE_UNIT_DPI,
	SANE_UNIT_PERCENT,
	SANE_UNIT_MICROSECOND
} SANE_Unit;

typedef struct {
	SANE_String_Const name;
	SANE_String_Const vendor;
	SANE_String_Const model;
	SANE_String_Const type;
} SANE_Device;

/* Bit flags that combine in an option descriptor's cap field. */
#define SANE_CAP_SOFT_SELECT (1 << 0)
#define SANE_CAP_HARD_SELECT (1 << 1)
#define SANE_CAP_SOFT_DETECT (1 << 2)
#define SANE_CAP_EMULATED (1 << 3)
#define SANE_CAP_AUTOMATIC (1 << 4)
#define SANE_CAP_INACTIVE (1 << 5)
#define SANE_CAP_ADVANCED (1 << 6)

/* An option is active unless its INACTIVE bit is set, and software may set it only when
   SOFT_SELECT is set; HARD_SELECT alone does not make it settable. */
#define SANE_OPTION_IS_ACTIVE(cap) (((cap)&SANE_CAP_INACTIVE) == 0)
#define SANE_OPTION_IS_SETTABLE(cap) (((cap)&SANE_CAP_SOFT_SELECT) != 0)

/* Bits that a set action reports through its info pointer: the value was adjusted, or the front
   end should read the descriptors or the scan parameters again. */
#define SANE_INFO_INEXACT (1 << 0)
#define SANE_INFO_RELOAD_OPTIONS (1 << 1)
#define SANE_INFO_RELOAD_PARAMS (1 << 2)

typedef enum {
	SANE_CONSTRAINT_NONE = 0,
	SANE_CONSTRAINT_RANGE,
	SANE_CONSTRAINT_WORD_LIST,
	SANE_CONSTRAINT_STRING_LIST
} SANE_Constraint_Type;

/* Bounds and step of a numeric option, in the option's own word form (fixed point for
   SANE_TYPE_FIXED). A quant of 0 means there is no step. */
typedef struct {
	SANE_Word min;
	SANE_Word max;
	SANE_Word quant;
} SANE_Range;

/* size is the value's byte size: one word for scalar types, and for strings the buffer length
   including the terminator. */
typedef struct {
	SANE_String_Const name;
	SANE_String_Const title;
	SANE_String_Const desc;
	SANE_Value_Type type;
	SANE_Unit unit;
	SANE_Int size;
	SANE_Int cap;
	SANE_Constraint_Type constraint_type;
	/* Only the member that constraint_type names may be read. A word list's first element counts
	   the words after it, and a string list ends with a null pointer. */
	union {
		const SANE_String_Const *string_list;
		const SANE_Word *word_list;
		const SANE_Range *range;
	} constraint;
} SANE_Option_Descriptor;

/* The action argument of sane_control_option: read the value, write it, or let the backend choose
   it. */
typedef enum { SANE_ACTION_GET_VALUE = 0, SANE_ACTION_SET_VALUE, SANE_ACTION_SET_AUTO } SANE_Action;

typedef enum { SANE_FRAME_GRAY = 0, SANE_FRAME_RGB, SANE_FRAME_RED, SANE_FRAME_GREEN, SANE_FRAME_BLUE } SANE_Frame;

/* Describes the frame that sane_read delivers next; last_frame marks the final frame of an image. */
typedef struct {
	SANE_Frame format;
	SANE_Bool last_frame;
	SANE_Int bytes_per_line;
	SANE_Int pixels_per_line;
	SANE_Int lines;
	SANE_Int depth;
} SANE_Parameters;

/* Sizes of the username and password buffers that the authorization callback fills. */
#define SANE_MAX_USERNAME_LEN 128
#define SANE_MAX_PASSWORD_LEN 128

/* Lets a backend ask the front end for credentials for a resource; the callback writes into
   buffers of the sizes above. */
typedef void (*SANE_Auth_Callback)(SANE_String_Const resource, SANE_Char *username, SANE_Char *password);

/* Well-known option names and titles. */
#define SANE_NAME_NUM_OPTIONS ""
#define SANE_NAME_STANDARD "standard"
#define SANE_NAME_GEOMETRY "geometry"
#define SANE_NAME_ENHANCEMENT "enhancement"
#define SANE_NAME_ADVANCED "advanced"
#define SANE_NAME_SENSORS "sensors"
#define SANE_NAME_SCAN_RESOLUTION "resolution"
#define SANE_NAME_SCAN_MODE "mode"
#define SANE_NAME_SCAN_SOURCE "source"
#define SANE_NAME_SCAN_TL_X "tl-x"
#define SANE_NAME_SCAN_TL_Y "tl-y"
#define SANE_NAME_SCAN_BR_X "br-x"
#define SANE_NAME_SCAN_BR_Y "br-y"
#define SANE_NAME_PAGE_WIDTH "page-width"
#define SANE_NAME_PAGE_HEIGHT "page-height"
#define SANE_NAME_BRIGHTNESS "brightness"
#define SANE_NAME_CONTRAST "contrast"
#define SANE_NAME_THRESHOLD "threshold"
#define SANE_NAME_SCAN "scan"
#define SANE_NAME_EMAIL "email"
#define SANE_NAME_FAX "fax"
#define SANE_NAME_COPY "copy"
#define SANE_NAME_PDF "pdf"
#define SANE_NAME_CANCEL "cancel"
#define SANE_NAME_PAGE_LOADED "page-loaded"
#define SANE_NAME_COVER_OPEN "cover-open"

#define SANE_VALUE_SCAN_MODE_COLOR "Color"
#define SANE_VALUE_SCAN_MODE_GRAY "Gray"
#define SANE_VALUE_SCAN_MODE_LINEART "Lineart"

/* Unprefixed entry points. sane_strstatus is declared here but is not among the entry points the
   front end's binder looks up. */
SANE_Status sane_init(SANE_Int *version_code, SANE_Auth_Callback authorize);
void sane_exit(void);
SANE_Status sane_get_devices(const SANE_Device ***device_list, SANE_Bool local_only);
SANE_Status sane_open(SANE_String_Const devicename, SANE_Handle *handle);
void sane_close(SANE_Handle handle);
const SANE_Option_Descriptor *sane_get_option_descriptor(SANE_Handle handle, SANE_Int option);
SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void *value, SANE_Int *info);
SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters *params);
SANE_Status sane_start(SANE_Handle handle);
SANE_Status sane_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length, SANE_Int *length);
void sane_cancel(SANE_Handle handle);
SANE_Status sane_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
SANE_Status sane_get_select_fd(SANE_Handle handle, SANE_Int *fd);
SANE_String_Const sane_strstatus(SANE_Status status);

#ifdef __cplusplus
}
#endif

#endif
