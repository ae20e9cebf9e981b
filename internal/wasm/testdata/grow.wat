;; Grows a one-page memory by 2047 pages, then by one more; answers both
;; results of memory.grow as two little-endian i32.
(module
  (memory 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 64))
  (func (export "handle") (param i32 i32) (result i64)
    (i32.store (i32.const 0) (memory.grow (i32.const 2047)))
    (i32.store (i32.const 4) (memory.grow (i32.const 1)))
    (i64.const 8)))
