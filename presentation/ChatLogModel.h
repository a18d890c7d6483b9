#pragma once

#include <QAbstractListModel>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

// The lines of a chat log file, each trimmed, as a list model, with a find
// over them that behaves like a find in a text pane (a position is a line and
// a column of the line as shown; finding ignores case). A busy room's log
// runs to tens of megabytes: reading the file, folding its case and scanning
// it for a find all run in a worker thread, so that opening or searching a
// log never stalls the window. The file stays UTF-8 in memory; only the lines
// on screen are ever decoded.
class ChatLogModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Position {
        int line = 0;
        qsizetype column = 0;
        friend auto operator<=>(const Position&, const Position&) = default;
    };

    // One line of the file: its bytes, without the "\n".
    struct Span {
        qsizetype start = 0;
        qsizetype length = 0;
    };
    // A log as read: its bytes and its lines.
    struct Text {
        QByteArray bytes;
        std::vector<Span> lines;
        int longest = -1;  // the line with the most bytes
    };
    // Reads at most maxBytes of the file (all of it when negative), one line
    // per "\n"; a final "\n" starts no line, nor does a final run of blanks.
    // A missing or unreadable file reads as no lines.
    static Text Read(const QString& path, qint64 maxBytes = -1);
    // Line `row` of a text as shown: UTF-8, trimmed.
    static QString LineOf(const Text& text, int row);
    // Lower case, one code unit for one, so that positions in the folded
    // text are positions in the text.
    static QString Fold(QStringView text);

    explicit ChatLogModel(QObject* parent = nullptr);
    ~ChatLogModel() override;

    // Reads the file in the worker; Loaded() once its lines are in the model.
    // Lines appended before that follow them.
    void Load(const QString& path);
    bool IsLoaded() const { return m_loaded; }
    // A line logged while the log is shown: it arrives within kAppendDelayMs,
    // together with the others of that moment (each insertion lays the view
    // out again, which costs milliseconds with half a million lines).
    void AppendLine(const QString& line);
    static constexpr int kAppendDelayMs = 100;
    // The lines still waiting to be appended, at once.
    void FlushAppended();
    void Clear();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QString Line(int row) const;
    // The row with the most characters, or -1: a view sizes its width by it.
    int LongestRow() const { return m_longest; }
    // Every line joined by "\n", as a text pane would hold it.
    QString PlainText() const;

    // Starts finding `text`; MatchesReady() when it is done. An empty text
    // finds nothing.
    void SetFindText(const QString& text);
    bool IsSearching() const { return m_searching; }
    qsizetype FindLength() const { return m_needle.size(); }
    int MatchingLines() const { return m_matchingLines; }
    bool LineMatches(int row) const;
    // Where the matches in one line start, in order (overlapping ones too).
    QList<qsizetype> MatchesIn(int row) const;
    // The first match at or after `from` (strictly after when !inclusive),
    // and the last match that starts before `before`. None while searching.
    std::optional<Position> NextMatch(Position from, bool inclusive) const;
    std::optional<Position> PreviousMatch(Position before) const;

signals:
    void Loaded();
    void MatchesReady();
    // Rows were appended (after rowsInserted): views that follow the end scroll.
    void LinesAppended();

private:
    struct Worker;
    int BaseRows() const;
    void OnRead(std::shared_ptr<const Text> text, quint64 generation);
    void OnMatches(quint64 generation, std::vector<quint64> bits, int lines, int rows);
    void StartFind();
    void RecomputeLongest();
    void SetHit(int row);
    int NextHit(int row) const;
    int PreviousHit(int row) const;

    std::shared_ptr<const Text> m_base;  // as read; shared with the worker, never changed
    QStringList m_appended;              // lines logged since, after the base
    QStringList m_incoming;              // logged, not yet rows
    QTimer m_appendTimer;
    int m_longest = -1;
    bool m_loaded = false;
    quint64 m_loadGeneration = 0;

    QString m_needle;             // folded
    std::vector<quint64> m_hits;  // one bit per row: the line holds a match
    int m_matchingLines = 0;
    bool m_searching = false;
    std::atomic<quint64> m_findGeneration{0};
    std::atomic<bool> m_cancel{false};
    std::shared_ptr<Worker> m_worker;  // touched by the worker thread only
    QThreadPool m_pool;                // one thread: jobs run in order
};
