;; The start section writes "S" at 0, _initialize writes "I" at 1; _start
;; would trap. handle answers the two bytes.
(module
  (memory (export "memory") 1)
  (func $start (i32.store8 (i32.const 0) (i32.const 83)))
  (start $start)
  (func (export "_initialize") (i32.store8 (i32.const 1) (i32.const 73)))
  (func (export "_start") (unreachable))
  (func (export "alloc") (param i32) (result i32) (i32.const 64))
  (func (export "handle") (param i32 i32) (result i64) (i64.const 2)))
