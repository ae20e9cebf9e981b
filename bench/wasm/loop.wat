;; handle counts to 20 million (the bench counts a turn's instructions from the
;; module); the input is not read.
(module
  (memory 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 64))
  (func (export "handle") (param i32 i32) (result i64) (local $i i32)
    (loop $again
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $again (i32.lt_u (local.get $i) (i32.const 20000000))))
    (i64.const 0)))
