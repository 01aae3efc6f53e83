# ZEQ21 static runtime: the code every tile runs before and after its
# generated program. Comments start with '#'.
#
# Tile memory used by the runtime (the tool patches the per-tile values into
# the five labelled setzi instructions of zeq_stack_static_start):
#   completion address   word 0 is the completion word: 0 until the tile has
#                        finished, then 1.
#   worker base          top of the runtime stack. m11 starts here and the
#                        stack grows down into the reserved bytes of the
#                        completion area below it.
#   worker base + sync context base
#                        the worker's 8-byte sync context: word 0 counts the
#                        barriers passed, word 1 holds the PRNG seed.
#   .data context        the patched values, kept for the routines below,
#                        since generated code and kernels reuse registers.
#
# Register conventions:
#   m15   zero; the delta register of every slot access. Start clears it,
#         and nothing may change it.
#   m11   stack pointer; generated code keeps its slots at m11 + m15.
#   m12, m13, m14
#         scratch of the runtime routines. Every routine changes only
#         these and the registers it documents.
# Routines return with `br` through the return register their caller names
# in `call`. Every routine sits in .text with zeq_stack_static_start, so the
# linker keeps all of them once it keeps the entry.

        .text
        .align 4

        .globl zeq_stack_static_start
        .type zeq_stack_static_start, @function
        .globl zeq_stack_static_worker_sync_context_base
        .globl zeq_stack_static_worker_base
        .globl zeq_stack_static_prng_seed_base
        .globl zeq_stack_static_completion_address
        .globl zeq_stack_static_program_address

# Entry of the tile, reached from the entry stub with m0 = this address.
# Loads the patched values, saves them in the context, clears the completion
# word, initialises the sync context and the stack, and branches to the
# generated program. Leaves m11 = worker base, m15 = 0.
zeq_stack_static_start:
        setzi   m15, 0                  # zero register
zeq_stack_static_worker_sync_context_base:
        setzi   m1, 0                   # patched: tile number * 8
zeq_stack_static_worker_base:
        setzi   m5, 0                   # patched: worker base
zeq_stack_static_prng_seed_base:
        setzi   m6, 0                   # patched: (tile number + 1) * 8, never 0
zeq_stack_static_completion_address:
        setzi   m12, 0                  # patched: address of the completion word
        setzi   m13, context            # keep the values where routines find them
        st32    m1, m13, m15, 0         # context word 0: sync context base
        st32    m5, m13, m15, 1         # context word 1: worker base
        st32    m6, m13, m15, 2         # context word 2: PRNG seed
        st32    m12, m13, m15, 3        # context word 3: completion address
        st32    m15, m13, m15, 4        # context word 4: cycle samples taken
        st32    m15, m12, m15, 0        # not complete yet
        st32    m15, m5, m1, 0          # sync context: no barrier passed
        st32    m6, m5, m1, 1           # sync context: PRNG seed
        add     m11, m5, 0              # stack starts at the worker base
zeq_stack_static_program_address:
        setzi   m0, 0                   # patched: first word of the generated program
        br      m0

# Completion, reached by a jump (m0 = this address), never returns. Writes 1
# to the completion word and parks the tile on a branch to itself.
        .globl zeq_stack_static_complete
        .type zeq_stack_static_complete, @function
zeq_stack_static_complete:
        setzi   m15, 0                  # kernels may have left m15 changed
        setzi   m13, context
        ld32    m12, m13, m15, 3        # m12 = completion address
        setzi   m14, 1
        st32    m14, m12, m15, 0        # completion word = 1
.Lparked:
        brz     m15, .Lparked           # m15 is 0: stays here

# Cycle sample. m2 = address of the sample word; returns through m10.
# The instruction set has no readable cycle counter, so a sample is the
# running number of samples taken on this tile (1, 2, 3, ...): samples keep
# their order. Changes m12, m13.
        .globl zeq_stack_static_sample_cycle
        .type zeq_stack_static_sample_cycle, @function
zeq_stack_static_sample_cycle:
        setzi   m12, context
        ld32    m13, m12, m15, 4
        add     m13, m13, 1
        st32    m13, m12, m15, 4        # context word 4: samples taken
        st32    m13, m2, m15, 0         # the sample
        br      m10

# Worker barrier before an exchange; no arguments, returns through m7.
# A tile runs one worker, so there is nobody to wait for: the barrier counts
# itself in word 0 of the worker's sync context. Changes m12, m13, m14.
        .globl zeq_stack_static_worker_barrier
        .type zeq_stack_static_worker_barrier, @function
zeq_stack_static_worker_barrier:
        setzi   m14, context
        ld32    m12, m14, m15, 1        # m12 = worker base
        ld32    m13, m14, m15, 0        # m13 = sync context base
        ld32    m14, m12, m13, 0
        add     m14, m14, 1
        st32    m14, m12, m13, 0        # one more barrier passed
        br      m7

# Host run of a group of active phases that share their code.
# m2 = group size, m3 = run table, m4 = phase address; returns through m9.
# Word 0 of the run table counts the groups run through it. The phase code
# then runs m2 times, exactly as zeq_stack_static_repeat_call runs it, which
# this routine falls into with m3 = m4. Changes m3, m10, m12, m13.
        .globl zeq_stack_static_host_run
        .type zeq_stack_static_host_run, @function
zeq_stack_static_host_run:
        ld32    m12, m3, m15, 0
        add     m12, m12, 1
        st32    m12, m3, m15, 0         # run table word 0: groups run
        add     m3, m4, 0               # the code to repeat is the phase

# Repeated call of phase code. m2 = count, m3 = address of the code; returns
# through m9. Runs the code at m3 m2 times (not at all for 0); the code
# returns through m10 and may change any register but m15. The loop state
# lives in the context, so calls do not nest. Changes m10, m12, m13.
        .globl zeq_stack_static_repeat_call
        .type zeq_stack_static_repeat_call, @function
zeq_stack_static_repeat_call:
        setzi   m12, context
        st32    m9, m12, m15, 5         # context word 5: return address
        st32    m2, m12, m15, 6         # context word 6: calls left
        st32    m3, m12, m15, 7         # context word 7: code address
.Lrepeat_next:
        setzi   m12, context
        ld32    m13, m12, m15, 6
        brz     m13, .Lrepeat_done
        add     m13, m13, -1
        st32    m13, m12, m15, 6
        ld32    m13, m12, m15, 7
        setzi   m10, .Lrepeat_next      # the code returns to the loop head
        br      m13
.Lrepeat_done:
        ld32    m9, m12, m15, 5
        br      m9

# Per-tile context of the runtime; word numbers as used above.
        .data
        .align 4
        .type context, @object
context:
        .zero   32
