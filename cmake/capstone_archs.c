/* The capstone architectures the project never opens, left out of the programs that link
   capstone's archive: these definitions stand in for each architecture's module, so the
   linker takes none of its decoder, printer or tables (M68K's alone is a 1 MiB pointer table
   that a position-independent program would relocate at every start). Opening one fails with
   CS_ERR_ARCH. The architectures opened are ARM, AArch64, TriCore and x86. */
#include <capstone/capstone.h>
#include <stddef.h>

struct cs_struct;

#define PELLAM_ABSENT_ARCH(arch)                                                   \
  cs_err arch##_global_init(struct cs_struct* ud);                                 \
  cs_err arch##_option(struct cs_struct* handle, cs_opt_type type, size_t value);  \
  cs_err arch##_global_init(struct cs_struct* ud) {                                \
    (void)ud;                                                                      \
    return CS_ERR_ARCH;                                                            \
  }                                                                                \
  cs_err arch##_option(struct cs_struct* handle, cs_opt_type type, size_t value) { \
    (void)handle;                                                                  \
    (void)type;                                                                    \
    (void)value;                                                                   \
    return CS_ERR_OPTION;                                                          \
  }

PELLAM_ABSENT_ARCH(BPF)
PELLAM_ABSENT_ARCH(EVM)
PELLAM_ABSENT_ARCH(M680X)
PELLAM_ABSENT_ARCH(M68K)
PELLAM_ABSENT_ARCH(MOS65XX)
PELLAM_ABSENT_ARCH(Mips)
PELLAM_ABSENT_ARCH(PPC)
PELLAM_ABSENT_ARCH(RISCV)
PELLAM_ABSENT_ARCH(SH)
PELLAM_ABSENT_ARCH(Sparc)
PELLAM_ABSENT_ARCH(SystemZ)
PELLAM_ABSENT_ARCH(TMS320C64x)
PELLAM_ABSENT_ARCH(WASM)
PELLAM_ABSENT_ARCH(XCore)
