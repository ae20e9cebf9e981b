/*
 * Turns the tokens of each statement into typed elements by recursive descent. ParseQuery lexes
 * the whole text first, then runs a fresh Parser over each statement, appending to one shared
 * output list. Inside a Parser, a single cursor is the state the methods share: they look at the
 * token under it, step past what they accept, and return an error that callers pass straight up.
 * The dispatcher looks only at the first word, and the method or branch it picks steps over that
 * word. No tables are looked up here, so names are checked for form only.
 */
#include "dovrin-db-server/sql/parser.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace quarnel::dovrindb_server {
namespace {

// One instance parses one statement and is then done, as the cursor never goes back to the start.
// Keywords are matched by position and are not reserved, so a column may be called select or
// limit.
class Parser {
 public:
  explicit Parser(const Statement& t) : t_(t) {}

  // Appends one or two elements. ATOMIC may stand alone or prefix a statement: "ATOMIC DELETE FROM
  // t" gives AtomicBegin and then the delete. If the part after ATOMIC fails, the AtomicBegin
  // stays in out and the caller has to discard it.
  SqlStatus Run(std::vector<Element>& out) {
    if (Kw("ATOMIC")) {
      ++p_;
      out.push_back(AtomicBegin{});
      if (AtEnd()) return std::nullopt;
    }
    Element e;
    if (auto err = ParseElement(e)) return err;
    // Statement methods stop at the first token they don't know, so this check is what refuses
    // leftovers, such as a LIMIT written after OFFSET.
    if (!AtEnd()) return Fail("unexpected text after the end of the statement");
    out.push_back(std::move(e));
    return std::nullopt;
  }

 private:
  // Held by reference, so the token list must outlive the parser.
  const Statement& t_;
  // Index of the next unread token; it equals the size of t_ once all are consumed.
  size_t p_ = 0;
  std::optional<SqlError> error_;

  bool AtEnd() const { return p_ >= t_.size(); }
  // Gives null past the end, which lets Kw and Sym answer false there and spares the grammar
  // methods their own bounds checks.
  const Token* Peek(size_t ahead = 0) const { return p_ + ahead < t_.size() ? &t_[p_ + ahead] : nullptr; }

  // The kind check keeps quoted text from acting as a keyword: 'NULL' in quotes is a string, the
  // bare word NULL is the null value. Letter case is ignored.
  bool Kw(std::string_view word, size_t ahead = 0) const {
    const Token* tok = Peek(ahead);
    return tok && tok->kind == Token::Kind::kWord && utf8::EqualFoldAscii(tok->text, word);
  }
  bool Sym(std::string_view s, size_t ahead = 0) const {
    const Token* tok = Peek(ahead);
    return tok && tok->kind == Token::Kind::kSymbol && tok->text == s;
  }

  // Token positions, never token texts: a misplaced word may be a secret.
  SqlError Fail(std::string what) const { return SyntaxError(what + " (at token " + std::to_string(p_ + 1) + ")"); }

  SqlStatus ExpectKw(std::string_view word) {
    if (!Kw(word)) return Fail("expected " + std::string(word));
    ++p_;
    return std::nullopt;
  }
  SqlStatus ExpectSym(std::string_view s) {
    if (!Sym(s)) return Fail("expected \"" + std::string(s) + "\"");
    ++p_;
    return std::nullopt;
  }

  // Lowercases before checking, so Users and users give the same name. Words from the lexer hold
  // only letters, digits and underscores, so for them the check can fail only on length. Quoted
  // text and pure numbers are refused by their token kind.
  SqlStatus Name(std::string& out, std::string_view what) {
    const Token* tok = Peek();
    if (!tok || tok->kind != Token::Kind::kWord) return Fail("expected a " + std::string(what) + " name");
    std::string lower = utf8::AsciiLower(tok->text);
    if (!ValidName(lower)) return Fail("invalid " + std::string(what) + " name");
    out = std::move(lower);
    ++p_;
    return std::nullopt;
  }

  // Needs at least one name, so "()" is refused. In the loop condition, ++p_ steps over the comma
  // and is nonzero afterwards, so the loop goes on exactly when a comma was there. The other list
  // loops use the same form. Duplicates are not looked for.
  SqlStatus NameList(std::vector<std::string>& out, std::string_view what) {
    if (auto err = ExpectSym("(")) return err;
    do {
      std::string n;
      if (auto err = Name(n, what)) return err;
      out.push_back(std::move(n));
    } while (Sym(",") && ++p_);
    return ExpectSym(")");
  }

  // The minus sign is a token of its own and is read first. Callers that need a positive or
  // non-negative number check the range themselves.
  SqlStatus Integer(int64_t& out) {
    bool neg = false;
    if (Sym("-")) {
      neg = true;
      ++p_;
    }
    const Token* tok = Peek();
    // Number tokens may also carry a point or an exponent, so 1.5 and 1e3 are turned away here.
    if (!tok || tok->kind != Token::Kind::kNumber || tok->text.find_first_not_of("0123456789") != std::string::npos) {
      return Fail("expected an integer");
    }
    Value v;
    if (auto err = IntegerValue(tok->text, neg, v)) return err;
    out = v.i;
    ++p_;
    return std::nullopt;
  }

  // Expects digits only, with the sign passed separately, and leaves the cursor to the caller.
  SqlStatus IntegerValue(const std::string& digits, bool neg, Value& out) {
    // Parsed as unsigned so that the most negative value reads back.
    uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
    // refused without one.
    const uint64_t limit =
        neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
    if (ec != std::errc() || ptr != digits.data() + digits.size() || u > limit) {
      return MakeError("22003", "integer literal out of range");
    }
    // Negating in unsigned arithmetic avoids signed overflow. For the magnitude 2^63, 0 - u is
    // again 2^63, which converts to the smallest int64_t.
    out = Value::Int(neg ? int64_t(0 - u) : int64_t(u));
    return std::nullopt;
  }

  // Reads a constant and nothing more: no expressions, column references or function calls. Digits
  // alone give an integer, so 1 is an Int while 1.0 and 1e0 are Floats.
  SqlStatus Literal(Value& out) {
    bool neg = false;
    if (Sym("-")) {
      neg = true;
      ++p_;
    }
    const Token* tok = Peek();
    if (!tok) return Fail("expected a value");
    if (tok->kind == Token::Kind::kNumber) {
      if (tok->text.find_first_not_of("0123456789") == std::string::npos) {
        if (auto err = IntegerValue(tok->text, neg, out)) return err;
      } else {
        char* end = nullptr;
        // strtod reports overflow through errno and never resets it, so an old ERANGE would
        // otherwise refuse a good number. A literal like 1e999 sets it and is refused.
        errno = 0;
        double d = std::strtod(tok->text.c_str(), &end);
        if (errno == ERANGE || end != tok->text.c_str() + tok->text.size()) {
          return MakeError("22003", "numeric literal out of range");
        }
        out = Value::Float(neg ? -d : d);
      }
      ++p_;
      return std::nullopt;
    }
    // A sign has already been consumed here, so "-'a'" and "-NULL" must fail and not quietly lose
    // the minus.
    if (neg) return Fail("expected a number after \"-\"");
    if (tok->kind == Token::Kind::kString) {
      out = Value::Text(tok->text);
    } else if (Kw("NULL")) {
      out = Value::Null();
    } else if (Kw("TRUE")) {
      out = Value::Bool(true);
    } else if (Kw("FALSE")) {
      out = Value::Bool(false);
    } else {
      return Fail("expected a value");
    }
    ++p_;
    return std::nullopt;
  }

  // Only quoted text will do; an empty string '' passes.
  SqlStatus Text(std::string& out, std::string_view what) {
    const Token* tok = Peek();
    if (!tok || tok->kind != Token::Kind::kString) return Fail("expected " + std::string(what) + " in quotes");
    out = tok->text;
    ++p_;
    return std::nullopt;
  }

  // These four spellings, in any letter case, are the whole set; aliases such as integer or
  // varchar are refused.
  SqlStatus Type(ColumnType& out) {
    const Token* tok = Peek();
    if (!tok || tok->kind != Token::Kind::kWord) return Fail("expected a column type");
    std::string w = utf8::AsciiLower(tok->text);
    if (w == "text") {
      out = ColumnType::kText;
    } else if (w == "int") {
      out = ColumnType::kInt;
    } else if (w == "float64") {
      out = ColumnType::kFloat64;
    } else if (w == "bytes") {
      out = ColumnType::kBytes;
    } else {
      return Fail("unknown column type");
    }
    ++p_;
    return std::nullopt;
  }

  // Without WHERE it succeeds and leaves the list empty, so UPDATE and DELETE parse without a
  // condition too. Each condition has a column on the left and a literal on the right, joined by
  // AND alone; OR, parentheses and IS NULL have no form here.
  SqlStatus Conditions(std::vector<Condition>& out) {
    if (!Kw("WHERE")) return std::nullopt;
    ++p_;
    do {
      Condition c;
      if (auto err = Name(c.column, "column")) return err;
      const Token* tok = Peek();
      if (!tok || tok->kind != Token::Kind::kSymbol) return Fail("expected a comparison");
      // Refers to the token itself, not to the cursor, so moving on does not disturb it.
      const std::string& s = tok->text;
      if (s == "=") {
        c.op = CmpOp::kEq;
      } else if (s == "<>" || s == "!=") {
        c.op = CmpOp::kNe;
      } else if (s == "<") {
        c.op = CmpOp::kLt;
      } else if (s == "<=") {
        c.op = CmpOp::kLe;
      } else if (s == ">") {
        c.op = CmpOp::kGt;
      } else if (s == ">=") {
        c.op = CmpOp::kGe;
      } else {
        return Fail("expected a comparison");
      }
      ++p_;
      if (auto err = Literal(c.value)) return err;
      out.push_back(std::move(c));
    } while (Kw("AND") && ++p_);
    return std::nullopt;
  }

  // The right side is a literal, so "n = n + 1" fails at the second n.
  SqlStatus Assignments(std::vector<Assignment>& out) {
    do {
      Assignment a;
      if (auto err = Name(a.column, "column")) return err;
      if (auto err = ExpectSym("=")) return err;
      if (auto err = Literal(a.value)) return err;
      out.push_back(std::move(a));
    } while (Sym(",") && ++p_);
    return std::nullopt;
  }

  // Clauses are tried in one fixed order: WHERE, ORDER BY, LIMIT, OFFSET. Each may be left out,
  // but none may come early. A bare * is not a select item, since Name refuses a symbol.
  SqlStatus Select(SelectStmt& s) {
    ++p_;
    do {
      SelectItem item;
      // The parenthesis one token ahead decides between function and column, so "SELECT count FROM
      // t" still reads a column named count.
      if ((Kw("count") || Kw("max")) && Sym("(", 1)) {
        // Remembered before the cursor moves, because afterwards Kw would look at the token behind
        // the parenthesis.
        bool count = Kw("count");
        p_ += 2;
        if (count) {
          item.kind = SelectItem::Kind::kCount;
          if (auto err = ExpectSym("*")) return err;
        } else {
          item.kind = SelectItem::Kind::kMax;
          if (auto err = Name(item.column, "column")) return err;
        }
        if (auto err = ExpectSym(")")) return err;
      } else if (auto err = Name(item.column, "column")) {
        return err;
      }
      s.items.push_back(std::move(item));
    } while (Sym(",") && ++p_);
    if (auto err = ExpectKw("FROM")) return err;
    if (auto err = Name(s.table, "table")) return err;
    if (auto err = Conditions(s.where)) return err;
    if (Kw("ORDER")) {
      ++p_;
      if (auto err = ExpectKw("BY")) return err;
      do {
        OrderKey k;
        if (auto err = Name(k.column, "column")) return err;
        // CASE INSENSITIVE belongs to one key and comes before its direction: "name CASE
        // INSENSITIVE DESC, id" folds case for name only.
        if (Kw("CASE")) {
          ++p_;
          if (auto err = ExpectKw("INSENSITIVE")) return err;
          k.case_insensitive = true;
        }
        if (Kw("ASC")) {
          ++p_;
        } else if (Kw("DESC")) {
          k.desc = true;
          ++p_;
        }
        s.order_by.push_back(std::move(k));
      } while (Sym(",") && ++p_);
    }
    if (Kw("LIMIT")) {
      ++p_;
      int64_t n = 0;
      if (auto err = Integer(n)) return err;
      // Integer accepts a minus sign, so the negative case is caught here and gets a SQLSTATE of
      // its own. LIMIT 0 is allowed.
      if (n < 0) return MakeError("2201W", "LIMIT must not be negative");
      s.limit = n;
    }
    if (Kw("OFFSET")) {
      ++p_;
      int64_t n = 0;
      if (auto err = Integer(n)) return err;
      if (n < 0) return MakeError("2201X", "OFFSET must not be negative");
      s.offset = n;
    }
    return std::nullopt;
  }

  // The column list is mandatory, and each row is measured against it as soon as it closes.
  SqlStatus Insert(InsertStmt& s) {
    ++p_;
    if (auto err = ExpectKw("INTO")) return err;
    if (auto err = Name(s.table, "table")) return err;
    if (auto err = NameList(s.columns, "column")) return err;
    if (auto err = ExpectKw("VALUES")) return err;
    do {
      if (auto err = ExpectSym("(")) return err;
      std::vector<Value> row;
      do {
        Value v;
        if (auto err = Literal(v)) return err;
        row.push_back(std::move(v));
      } while (Sym(",") && ++p_);
      if (auto err = ExpectSym(")")) return err;
      // With columns (a, b), the row (1) is refused here, so each row kept has exactly one value
      // per listed column, in list order.
      if (row.size() != s.columns.size()) return Fail("VALUES row does not match the column list");
      s.rows.push_back(std::move(row));
    } while (Sym(",") && ++p_);
    if (Kw("ON")) {
      ++p_;
      OnConflict oc;
      if (auto err = ExpectKw("CONFLICT")) return err;
      if (auto err = NameList(oc.columns, "column")) return err;
      if (auto err = ExpectKw("DO")) return err;
      if (auto err = ExpectKw("UPDATE")) return err;
      if (auto err = ExpectKw("SET")) return err;
      if (auto err = Assignments(oc.set)) return err;
      // Set only once the whole clause has parsed; an insert without ON CONFLICT leaves the field
      // untouched.
      s.on_conflict = std::move(oc);
    }
    return std::nullopt;
  }

  // The column list and the optional CASE INSENSITIVE after UNIQUE.
  SqlStatus Unique(UniqueDef& u) {
    if (auto err = NameList(u.columns, "column")) return err;
    if (Kw("CASE")) {
      ++p_;
      if (auto err = ExpectKw("INSENSITIVE")) return err;
      u.case_insensitive = true;
    }
    return std::nullopt;
  }

  // The caller has consumed the words up to TABLE. With rows true the statement ends at the
  // closing parenthesis of the column list; with rows false a WITH (RETENTION ...) clause must
  // follow.
  SqlStatus CreateTable(CreateTableStmt& s, bool rows) {
    if (auto err = Name(s.table, "table")) return err;
    if (auto err = ExpectSym("(")) return err;
    do {
      // The parenthesis tells a constraint from a column named unique, as in "unique text". Only
      // the word is skipped, because NameList expects the parenthesis itself.
      if (Kw("UNIQUE") && Sym("(", 1)) {
        ++p_;
        UniqueDef u;
        if (auto err = Unique(u)) return err;
        s.uniques.push_back(std::move(u));
        // In a do-while, continue jumps to the loop condition, so the comma after the constraint
        // is still checked and consumed.
        continue;
      }
      ColumnDef c;
      if (auto err = Name(c.name, "column")) return err;
      if (auto err = Type(c.type)) return err;
      s.columns.push_back(std::move(c));
    } while (Sym(",") && ++p_);
    if (auto err = ExpectSym(")")) return err;
    if (rows) return std::nullopt;
    s.retention = true;
    if (auto err = ExpectKw("WITH")) return err;
    if (auto err = ExpectSym("(")) return err;
    if (auto err = ExpectKw("RETENTION")) return err;
    if (auto err = Integer(s.retention_days)) return err;
    // Zero and negative numbers get through Integer, so both bounds are enforced here; 1 and 36500
    // are themselves allowed.
    if (s.retention_days <= 0 || s.retention_days > 36500) return Fail("retention must be 1 to 36500 days");
    if (auto err = ExpectKw("d")) return err;
    return ExpectSym(")");
  }

  // Each branch fills a local statement and moves it into out at the end, so a failure halfway
  // leaves out as it was.
  SqlStatus Create(Element& out) {
    ++p_;
    if (Kw("ROWS")) {
      ++p_;
      if (auto err = ExpectKw("TABLE")) return err;
      CreateTableStmt s;
      if (auto err = CreateTable(s, true)) return err;
      out = std::move(s);
    } else if (Kw("TABLE")) {
      ++p_;
      CreateTableStmt s;
      if (auto err = CreateTable(s, false)) return err;
      out = std::move(s);
    } else if (Kw("DATABASE")) {
      ++p_;
      CreateDatabaseStmt s;
      if (auto err = Name(s.name, "database")) return err;
      out = std::move(s);
    } else if (Kw("USER")) {
      ++p_;
      CreateUserStmt s;
      if (auto err = Name(s.name, "login")) return err;
      if (auto err = ExpectKw("WITH")) return err;
      if (auto err = ExpectKw("PASSWORD")) return err;
      if (auto err = Text(s.password, "a password")) return err;
      // Optional tail of CREATE USER. Once DATABASE is read, both a name and OWNER are required
      // before owns is set.
      if (Kw("DATABASE")) {
        ++p_;
        std::string db;
        if (auto err = Name(db, "database")) return err;
        if (auto err = ExpectKw("OWNER")) return err;
        s.owns = std::move(db);
      }
      out = std::move(s);
    } else {
      return Fail("expected ROWS TABLE, TABLE, DATABASE or USER");
    }
    return std::nullopt;
  }

  // USER and DATABASE are tried first, and everything else must begin with TABLE. The table name
  // is then read once, ahead of the branches that share it, and each of them moves it into its own
  // statement.
  SqlStatus Alter(Element& out) {
    ++p_;
    if (Kw("USER")) {
      ++p_;
      AlterUserStmt s;
      if (auto err = Name(s.name, "login")) return err;
      if (auto err = ExpectKw("WITH")) return err;
      if (auto err = ExpectKw("PASSWORD")) return err;
      if (auto err = Text(s.password, "a password")) return err;
      out = std::move(s);
      return std::nullopt;
    }
    if (Kw("DATABASE")) {
      ++p_;
      SetDurabilityStmt s;
      if (auto err = Name(s.database, "database")) return err;
      if (auto err = ExpectKw("SET")) return err;
      if (auto err = ExpectKw("DURABILITY")) return err;
      if (Kw("STRICT")) {
        s.durability = "strict";
      } else if (Kw("RELAXED")) {
        s.durability = "relaxed";
      } else {
        return Fail("expected STRICT or RELAXED");
      }
      ++p_;
      out = std::move(s);
      return std::nullopt;
    }
    if (auto err = ExpectKw("TABLE")) return err;
    std::string table;
    if (auto err = Name(table, "table")) return err;
    // Looks at both words before consuming either, so that "ADD COLUMN" still finds its ADD in the
    // next branch.
    if (Kw("ADD") && Kw("UNIQUE", 1)) {
      p_ += 2;
      AddUniqueStmt s;
      s.table = std::move(table);
      if (auto err = Unique(s.unique)) return err;
      out = std::move(s);
      return std::nullopt;
    }
    if (Kw("ADD")) {
      ++p_;
      if (auto err = ExpectKw("COLUMN")) return err;
      AddColumnStmt s;
      s.table = std::move(table);
      if (auto err = Name(s.column.name, "column")) return err;
      if (auto err = Type(s.column.type)) return err;
      out = std::move(s);
      return std::nullopt;
    }
    if (auto err = ExpectKw("SET")) return err;
    if (auto err = ExpectKw("SYNC")) return err;
    SetSyncStmt s;
    s.table = std::move(table);
    // With neither word, on keeps the default of SetSyncStmt; any other word is left over and
    // refused by the end check in Run.
    if (Kw("ON")) {
      ++p_;
    } else if (Kw("OFF")) {
      s.on = false;
      ++p_;
    }
    out = std::move(s);
    return std::nullopt;
  }

  SqlStatus Show(Element& out) {
    ++p_;
    ShowStmt s;
    if (Kw("TABLES")) {
      s.what = ShowStmt::What::kTables;
    } else if (Kw("DURABILITY")) {
      s.what = ShowStmt::What::kDurability;
    } else if (Kw("REVISIONS")) {
      s.what = ShowStmt::What::kRevisions;
    } else if (Kw("COLUMNS") || Kw("SYNC")) {
      // Both forms take a table name, so they share this branch; the word must be examined again
      // before the cursor passes it.
      s.what = Kw("COLUMNS") ? ShowStmt::What::kColumns : ShowStmt::What::kSync;
      ++p_;
      if (auto err = ExpectKw("FROM")) return err;
      if (auto err = Name(s.table, "table")) return err;
      out = std::move(s);
      return std::nullopt;
    } else {
      return Fail("expected TABLES, COLUMNS, SYNC, DURABILITY or REVISIONS");
    }
    // Steps over the single word of the forms without a table, which have not advanced yet.
    ++p_;
    out = std::move(s);
    return std::nullopt;
  }

  // Handles the statements that begin with DOVRIN; the second word selects the operation.
  SqlStatus Operational(Element& out) {
    ++p_;
    if (Kw("BUMP")) {
      ++p_;
      if (auto err = ExpectKw("EPOCH")) return err;
      BumpEpochStmt s;
      if (auto err = Name(s.table, "table")) return err;
      out = std::move(s);
    } else if (Kw("MARK")) {
      ++p_;
      if (auto err = ExpectKw("REVISION")) return err;
      MarkRevisionDownStmt s;
      if (auto err = Integer(s.revision)) return err;
      if (auto err = ExpectKw("DOWN")) return err;
      out = std::move(s);
    } else if (Kw("TERMINATE")) {
      ++p_;
      TerminateSessionsStmt s;
      if (Kw("ALL")) {
        s.all_databases = true;
        ++p_;
      }
      if (auto err = ExpectKw("SESSIONS")) return err;
      out = std::move(s);
    } else {
      return Fail("expected BUMP EPOCH, MARK REVISION or TERMINATE SESSIONS");
    }
    return std::nullopt;
  }

  // Chooses by the first word and writes out only when the statement has parsed. Order among the
  // branches does not matter, as each tests a different word. An empty token list matches none and
  // ends as an unknown statement.
  SqlStatus ParseElement(Element& out) {
    if (Kw("SELECT")) {
      SelectStmt s;
      if (auto err = Select(s)) return err;
      out = std::move(s);
    } else if (Kw("INSERT")) {
      InsertStmt s;
      if (auto err = Insert(s)) return err;
      out = std::move(s);
    } else if (Kw("UPDATE")) {
      ++p_;
      UpdateStmt s;
      if (auto err = Name(s.table, "table")) return err;
      if (auto err = ExpectKw("SET")) return err;
      if (auto err = Assignments(s.set)) return err;
      if (auto err = Conditions(s.where)) return err;
      out = std::move(s);
    } else if (Kw("DELETE")) {
      ++p_;
      DeleteStmt s;
      if (auto err = ExpectKw("FROM")) return err;
      if (auto err = Name(s.table, "table")) return err;
      if (auto err = Conditions(s.where)) return err;
      out = std::move(s);
    } else if (Kw("CREATE")) {
      return Create(out);
    } else if (Kw("ALTER")) {
      return Alter(out);
    } else if (Kw("DROP")) {
      ++p_;
      if (auto err = ExpectKw("TABLE")) return err;
      DropTableStmt s;
      if (auto err = Name(s.table, "table")) return err;
      out = std::move(s);
    } else if (Kw("SHOW")) {
      return Show(out);
    } else if (Kw("LISTEN")) {
      ++p_;
      ListenStmt s;
      if (auto err = Name(s.channel, "channel")) return err;
      out = std::move(s);
    } else if (Kw("UNLISTEN")) {
      ++p_;
      UnlistenStmt s;
      // For * the channel name is left unset; otherwise a name is required.
      if (Sym("*")) {
        ++p_;
      } else if (auto err = Name(s.channel, "channel")) {
        return err;
      }
      out = std::move(s);
    } else if (Kw("END")) {
      ++p_;
      if (auto err = ExpectKw("ATOMIC")) return err;
      // An element of its own, like the AtomicBegin from Run. Nothing in the parser pairs the two,
      // nor BEGIN MIGRATION with COMMIT MIGRATION.
      out = AtomicEnd{};
    } else if (Kw("BEGIN")) {
      ++p_;
      if (auto err = ExpectKw("MIGRATION")) return err;
      out = MigrationBegin{};
    } else if (Kw("COMMIT")) {
      ++p_;
      if (auto err = ExpectKw("MIGRATION")) return err;
      out = MigrationCommit{};
    } else if (Kw("RECORD")) {
      ++p_;
      RecordRevisionStmt s;
      if (auto err = ExpectKw("REVISION")) return err;
      if (auto err = Integer(s.revision)) return err;
      if (s.revision <= 0) return Fail("a revision must be above 0");
      if (auto err = ExpectKw("SCRIPT")) return err;
      if (auto err = Text(s.script, "a script name")) return err;
      if (auto err = ExpectKw("HASH")) return err;
      if (auto err = Text(s.hash, "a hash")) return err;
      out = std::move(s);
    } else if (Kw("DOVRIN")) {
      return Operational(out);
    } else {
      return Fail("unknown statement");
    }
    return std::nullopt;
  }
};

}  // namespace

// Accepts 1 to 128 bytes of lowercase ASCII letters, digits and underscores; a leading digit is
// fine. Uppercase fails, so callers must lowercase first, as Name does.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Appends to out without clearing it, which is how ParseQuery gathers several statements in one
// list.
SqlStatus ParseStatement(const Statement& tokens, std::vector<Element>& out) { return Parser(tokens).Run(out); }

// All or nothing: any failure returns with out empty, even if earlier statements parsed. Text with
// no statements, such as ";;", succeeds with an empty list. Token positions in errors count from
// the start of the failing statement, not of the query.
SqlStatus ParseQuery(std::string_view sql, std::vector<Element>& out) {
  out.clear();
  std::vector<Statement> stmts;
  if (auto err = Lex(sql, stmts)) return err;
  for (const Statement& s : stmts) {
    if (auto err = ParseStatement(s, out)) {
      out.clear();
      return err;
    }
  }
  return std::nullopt;
}

}  // namespace quarnel::dovrindb_server
